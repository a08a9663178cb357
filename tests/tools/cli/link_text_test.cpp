// The link status lines of `canwire info` and `canwire dump`.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/cli/link_text.h"

namespace canwire::cli {
namespace {

// Builds a status as a look at the link would find it. The counts are running totals since the
// start, not changes. The state is independent of the reason, since a link that is connected again
// still carries its last failure.
LinkStatus Status(std::uint32_t state, std::uint32_t made, std::uint32_t lost, std::uint32_t framesLost,
                  const char* reason, std::uint32_t devices = 0) {
    LinkStatus s{};
    s.state = state;
    s.connectionsMade = made;
    s.connectionsLost = lost;
    s.framesLost = framesLost;
    s.devicesConnected = devices;
    // An empty reason stands for no failure so far; any other text gets the same error code.
    s.lastError = reason[0] != '\0' ? CANWIRE_LINK_DEAD : CANWIRE_LINK_OK;
    // Cuts a reason that is too long for the field and still ends it with a zero.
    std::snprintf(s.reason, sizeof s.reason, "%s", reason);
    return s;
}

TEST(LinkText, InfoSaysTheStateTheCountsAndTheLastFailure) {
    const auto lines = DescribeLinkStatus(Status(CANWIRE_LINK_CONNECTED, 2, 1, 14, "nothing acknowledged by 10.0.0.2:4001 in 2500 ms"), false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "link: connected, 2 connections made, 1 lost");
    EXPECT_EQ(lines[1], "link: last failure: nothing acknowledged by 10.0.0.2:4001 in 2500 ms, 14 frames lost");
    // The same CONNECTED state reads "listening" in server mode. A count of 1 takes the singular,
    // and with an empty reason there is no failure line.
    const auto server = DescribeLinkStatus(Status(CANWIRE_LINK_CONNECTED, 1, 0, 0, "", 1), true);
    ASSERT_EQ(server.size(), 2u);
    EXPECT_EQ(server[0], "link: listening, 1 connection made, 0 lost");
    EXPECT_EQ(server[1], "link: 1 device connected");
}

// LinkWatch reports what changed since the previous look, so each step's lines depend on all the
// steps before it.
TEST(LinkText, DumpSaysEachDropWithItsFramesAndEachReturnOnce) {
    using Lines = std::vector<std::string>;
    struct Step {
        LinkStatus status;
        Lines lines;
    };
    const char* reset = "connection reset by 10.0.0.2:4001";
    // Lost frames are told as differences: the total going from 30 to 32 gives 2, and from 32 to
    // 40 gives 8. In the last step the losses go from 3 to 5 and the connections from 4 to 5. The
    // status holds one reason, so the earlier loss is told without any.
    const Step steps[] = {
        {Status(CANWIRE_LINK_CONNECTED, 1, 0, 0, ""), {}},  // the baseline
        {Status(CANWIRE_LINK_CONNECTED, 1, 0, 0, ""), {}},
        {Status(CANWIRE_LINK_WAITING, 1, 1, 30, reset), {"link lost: connection reset by 10.0.0.2:4001, 30 frames lost"}},
        {Status(CANWIRE_LINK_CONNECTING, 1, 1, 30, reset), {}},
        {Status(CANWIRE_LINK_CONNECTED, 2, 1, 30, reset), {"link back: connection 2"}},
        {Status(CANWIRE_LINK_WAITING, 2, 2, 32, "connection closed by 10.0.0.2:4001"),
         {"link lost: connection closed by 10.0.0.2:4001, 2 frames lost"}},
        // Lost and back again between two looks: both lines, in that order.
        {Status(CANWIRE_LINK_CONNECTED, 3, 2, 32, "connection closed by 10.0.0.2:4001"), {"link back: connection 3"}},
        {Status(CANWIRE_LINK_CONNECTED, 4, 3, 40, reset),
         {"link lost: connection reset by 10.0.0.2:4001, 8 frames lost", "link back: connection 4"}},
        // Twice lost and once back: the last loss carries the reason and the frames.
        {Status(CANWIRE_LINK_WAITING, 5, 5, 41, reset),
         {"link lost", "link back: connection 5", "link lost: connection reset by 10.0.0.2:4001, 1 frames lost"}},
    };
    // One watch takes all the steps in turn; a fresh one would treat every status as a baseline
    // and say nothing.
    LinkWatch watch;
    for (const Step& step : steps) EXPECT_EQ(watch.Update(step.status, false), step.lines);
}

TEST(LinkText, ServerModeSaysTheLossesAndTheReturnOfADevice) {
    LinkWatch watch;
    // The first look says nothing, even with a device already connected.
    EXPECT_TRUE(watch.Update(Status(CANWIRE_LINK_CONNECTED, 1, 0, 0, "", 1), true).empty());
    EXPECT_EQ(watch.Update(Status(CANWIRE_LINK_CONNECTED, 2, 1, 3, "connection closed by 10.0.0.3:5000", 1), true),
              (std::vector<std::string>{"link lost: connection closed by 10.0.0.3:5000, 3 frames lost",
                                        "link back: 1 device connected"}));
    // The loss count rises while the frame total stays at 3, hence "0 frames lost". No device is
    // left, so no return is told.
    EXPECT_EQ(watch.Update(Status(CANWIRE_LINK_CONNECTED, 2, 2, 3, "connection closed by 10.0.0.3:5000", 0), true),
              (std::vector<std::string>{"link lost: connection closed by 10.0.0.3:5000, 0 frames lost"}));
}

}  // namespace
}  // namespace canwire::cli
