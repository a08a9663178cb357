# Server mode receive-side CPU (the receive thread, consumers not counted) against
# the number of devices, canwire beside the raw epoll
# receiver, at 100 and 1,000 frames/s per device, for every labelled run.
# Called by scripts/bench.sh:
#   gnuplot -e "files='a-scale.dat b-scale.dat'; labels='a b'; out='scale.png'" bench/plot_scale.gp
# Each data file holds lines "devices rate raw_percent canwire_percent", in two
# index blocks: 0 at 100 frames/s per device, 1 at 1,000.
set terminal pngcairo size 960,640 noenhanced font "sans,10"
set output out
set title "Server mode: receive-side CPU against devices connected (loopback)"
set logscale x 2
set xrange [48:1400]
set xtics (64, 256, 1024)
set yrange [0:*]
set xlabel "devices connected"
set ylabel "CPU (% of one core)"
set key below
set grid
plot for [i=1:words(files)] word(files, i) index 0 using 1:4 with linespoints lw 2 pt 7 \
         title word(labels, i)." - canwire, 100 frames/s each", \
     for [i=1:words(files)] word(files, i) index 0 using 1:3 with linespoints lw 2 dt 2 pt 6 \
         title word(labels, i)." - raw epoll, 100 frames/s each", \
     for [i=1:words(files)] word(files, i) index 1 using 1:4 with linespoints lw 2 pt 5 \
         title word(labels, i)." - canwire, 1000 frames/s each", \
     for [i=1:words(files)] word(files, i) index 1 using 1:3 with linespoints lw 2 dt 2 pt 4 \
         title word(labels, i)." - raw epoll, 1000 frames/s each"
