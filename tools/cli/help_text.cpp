// The canwire tool's texts for --help and the manual page (see help_text.h).
// Threading: pure functions, any thread.
#include "tools/cli/help_text.h"

namespace canwire::cli {

using tools::Entry;
using tools::Example;
using tools::Para;

std::vector<tools::DocBlock> CommandNotes(const std::string& command) {
    const tools::DocBlock channels =
        Para("Channels are chosen with --channel; an interface name canN, as can-utils writes it, is taken as "
             "channel N when nothing contradicts it.");
    if (command == "dump")
        return {Para("Runs until Ctrl-C (or -n COUNT lines, or -T MS without traffic), then exits with status 0; "
                     "with --stats it prints the frame count, the rate and the frames dropped by full receive "
                     "queues on stderr. A line on stderr says when the link is lost and when it is back."),
                channels,
                Para("Times (-L, -t): each frame's host time is when it arrived at the library, from the library's "
                     "mapping of its connection's device clock (however late it is read; each device's own in "
                     "server mode); frames without a stamp get the time they were polled."),
                Para("candump's -s, -S, -D, -d, -r, -b, -B, -u, -f and -8 are answered with what stands for them.")};
    if (command == "send")
        return {Para("Ends once every frame is sent; with -e once every frame came back, or after --wait."),
                channels};
    if (command == "gen")
        return {Para("Runs until Ctrl-C (or -n COUNT, or --duration), then prints a summary on stderr: frames "
                     "sent, the time, the rate (for runs of more than a tenth of a second) and frames failed."),
                channels};
    if (command == "play")
        return {Para("Reads the whole log first: a line that is not '(SECONDS) canN ID#DATA' stops it with that "
                     "line's number, exit status 2, before anything is sent. Then sends each frame at its "
                     "original time after the first (-t: at once; -g MS: MS apart), -l times over, and ends."),
                Para("A log's interface canN is channel N of the device, unless assignments WRITE=LOG are "
                     "given, as canplayer takes them: can1=can0 sends the log's can0 frames on channel 1 "
                     "(can1). With assignments, frames of interfaces they do not name are left out.")};
    if (command == "bridge")
        return {Para("Runs until Ctrl-C (or SIGTERM), then prints a summary per pair on stderr: frames each way, "
                     "error frames, markers, frames dropped while the link was down and frames refused (CAN FD, "
                     "error frames from the interface). Link drops and returns are reported as they happen. "
                     "Exit status 1 when an interface or the device cannot be used, or an interface goes away.")};
    if (command == "hub")
        return {Para("Runs until Ctrl-C (or a termination request), then ends every client's connection in order "
                     "and prints a summary on stderr: clients served, frames each way, frames dropped per client."),
                Para("Both ports listen on 127.0.0.1 unless an address is given. socketcand's protocol has no "
                     "authentication: whoever reaches its port may read and send on the bus. Every client gets "
                     "every frame, error event, report and marker of the device; a frame a client sends goes to "
                     "the device and to the other clients of its channel, not back to it. Each client has its "
                     "own queue: one that reads slowly loses its own oldest frames (counted), one that reads "
                     "nothing for the link timeout is dropped. While the device link is down, the clients' "
                     "connections are ended in order and new ones refused until it is back. One line on stderr "
                     "per client that comes or goes and per link drop and return.")};
    if (command == "info")
        return {Para("Ends once the device has reported its serial number, or after --wait; in server mode it "
                     "waits for a device first and fails when none connects.")};
    if (command == "peers")
        return {Para("Ends after listing the devices, once --expect of them are connected or after --wait.")};
    return {};
}

std::vector<tools::DocBlock> FilterBlocks() {
    return {
        Para("Filters follow an interface name after commas (can0,123:7FF), or stand alone for every channel; "
             "any,... names every channel. They match a frame's can_id as SocketCAN writes it: 80000000 for an "
             "extended frame, 40000000 for a remote one; an 8-digit ID sets 80000000."),
        Entry("ID:MASK", "passes when can_id & MASK == ID & MASK"),
        Entry("ID~MASK", "passes the frames that ID:MASK does not"),
        Entry("#ERRMASK", "shows the error events of these classes (hex, as SocketCAN's error frames: 004 "
                          "controller, 008 protocol, 040 bus off, 080 bus error); without one every error "
                          "event shows, #0 shows none"),
        Entry("j", "a frame must pass every filter of its set, not one of them"),
        Para("Examples: can0,123:7FF (123 in any format), can0,123:C00007FF (the standard data frame 123 only), "
             "can1,12345678:DFFFFFFF (the extended data frame only), any,0~0,#FFFFFFFF (error events only)."),
    };
}

std::vector<tools::DocBlock> DescriptionBlocks() {
    return {
        Para("canwire drives a network-attached CAN-bus interface device through the canwire library, as any "
             "host program does, in the manner of can-utils: dump as candump, send as cansend, gen as cangen, "
             "play as canplayer, with info and peers beside them."),
        Para("Each run opens the device, starts its channels (which connects in client mode, or listens in "
             "server mode), does its work, and resets and closes the device again. Every argument is checked "
             "before the device is opened: bad input gets one message naming the fault, and sends nothing."),
        Para("In client mode the device is --device ADDR:PORT (a host name or a dotted IPv4 address), or "
             "--address and --port, or CANWIRE_DEVICE; in server mode (--mode server) devices connect to "
             "--local-port."),
    };
}

std::vector<tools::DocBlock> ExampleBlocks() {
    return {
        Example("canwire-sim --listen 4001 &"),
        Example("export CANWIRE_DEVICE=127.0.0.1:4001"),
        Example("canwire info"),
        Example("canwire dump can0,123:7FF -ta &"),
        Example("canwire send 123#1122 12345678#DEADBEEF 321#R"),
        Example("canwire send -e can1 7FF#0102030405060708"),
        Example("canwire gen -g 1 -n 5000 -I i -L 8 -D i -v"),
        Example("canwire dump -L -n 100 > drive.log"),
        Example("canwire play -I drive.log can0=can1"),
        Example("canwire peers --mode server --local-port 4001 --wait 5000"),
    };
}

std::vector<tools::DocBlock> ExitStatusBlocks() {
    return {
        Entry("0", "done"),
        Entry("1", "the device could not be reached, a port could not be listened on, a send failed or "
                   "frames did not come back"),
        Entry("2", "bad input: an unknown option, a bad value, a malformed frame or log line; nothing was sent"),
    };
}

std::vector<tools::DocBlock> EnvironmentBlocks() {
    return {Entry("CANWIRE_DEVICE", "ADDR:PORT of the device in client mode when no --device, --address or "
                                    "--port is given, e.g. 192.168.1.10:4001 or device.lan:4001")};
}

}  // namespace canwire::cli
