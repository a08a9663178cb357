# Delivery latency distributions (cumulative share of frames against latency) of
# every labelled run, the library's solid and the raw recv() baseline's dashed.
# Called by scripts/bench.sh:
#   gnuplot -e "files='a-latency.dat b-latency.dat'; labels='a b'; out='latency.png'" bench/plot_latency.gp
# Each data file holds two index blocks of samples in µs: 0 raw recv(), 1 VCI_Receive.
set terminal pngcairo size 960,540 noenhanced font "sans,10"
set output out
set title "Delivery latency of one frame into a waiting receive (loopback)"
set logscale x
set xrange [10:30000]
set yrange [0:1]
set format x "%.0f"
set xlabel "latency (µs, log scale)"
set ylabel "share of frames delivered within"
set key bottom right
set grid
plot for [i=1:words(files)] word(files, i) index 1 using 1:(1.0) smooth cnormal lw 2 \
         title word(labels, i)." - VCI_Receive", \
     for [i=1:words(files)] word(files, i) index 0 using 1:(1.0) smooth cnormal lw 2 dt 2 \
         title word(labels, i)." - raw blocked recv()"
