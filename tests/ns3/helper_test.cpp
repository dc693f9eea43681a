// BrellowinHelper's Enable on small ns-3 worlds: the calls it refuses, each
// with its message and no node hooked, and the calls it takes.
#include <gtest/gtest.h>

#include <string>

#include "brellowin-helper.h"
#include "ns3/core-module.h"
#include "ns3/internet-module.h"
#include "ns3/network-module.h"

namespace {

using ns3::BrellowinHelper;
using ns3::NodeContainer;

// Relay nodes of this test; no relay runs for them, and none is asked.
constexpr int64_t kFirstRelay = BRELLOWIN_TEST_NODE;

class Ns3Helper : public ::testing::Test {
 protected:
  void TearDown() override { ns3::Simulator::Destroy(); }

  // Two nodes, with the internet stack when `stack`.
  static NodeContainer Nodes(bool stack) {
    NodeContainer nodes;
    nodes.Create(2);
    if (stack) ns3::InternetStackHelper().Install(nodes);
    return nodes;
  }

  static BrellowinHelper Helper(int64_t offset) {
    BrellowinHelper helper;
    helper.SetNodeOffset(offset);
    return helper;
  }

  // Enable's result and what it said on standard error.
  static bool Enable(BrellowinHelper& helper, NodeContainer nodes, std::string* said) {
    ::testing::internal::CaptureStderr();
    const bool enabled = helper.Enable(nodes);
    *said = ::testing::internal::GetCapturedStderr();
    return enabled;
  }
};

TEST_F(Ns3Helper, ACallThatWouldHookNoNodeSaysSoAndFails) {
  BrellowinHelper helper = Helper(kFirstRelay);
  std::string said;
  EXPECT_FALSE(Enable(helper, NodeContainer(), &said));
  EXPECT_EQ(said, "brellowin: no ns-3 node to enable (create the nodes first)\n");

  // Before the internet stack, as in a script with its two lines too early.
  NodeContainer nodes = Nodes(false);
  EXPECT_FALSE(Enable(helper, nodes, &said));
  EXPECT_EQ(said,
            "brellowin: no ns-3 node has an IPv4 stack yet; no node is enabled (install the "
            "internet stack before Enable)\n");
  EXPECT_TRUE(helper.Stats().empty());

  // With the stack, the same call hooks them; again, it changes nothing.
  ns3::InternetStackHelper().Install(nodes);
  EXPECT_TRUE(Enable(helper, nodes, &said));
  EXPECT_EQ(said, "");
  EXPECT_TRUE(Enable(helper, nodes, &said));
  EXPECT_EQ(said, "");
  EXPECT_EQ(helper.Stats().size(), 2u);
}

TEST_F(Ns3Helper, ANodeWithoutTheStackBesideOthersIsLeftOutWithANote) {
  NodeContainer nodes = Nodes(true);
  NodeContainer bare;
  bare.Create(1);
  BrellowinHelper helper = Helper(kFirstRelay);
  std::string said;
  EXPECT_TRUE(Enable(helper, NodeContainer(nodes, bare), &said));
  EXPECT_EQ(said,
            "brellowin: ns-3 node 2 has no IPv4 stack and is left out (install the internet "
            "stack before Enable)\n");
  EXPECT_EQ(helper.Stats().size(), 2u);
}

// Two helpers that hooked one node would show each of its packets twice;
// two nodes on one relay would mix in one capture.
TEST_F(Ns3Helper, ASecondHelperMayNotTakeANodeOrARelayThatIsTaken) {
  NodeContainer nodes = Nodes(true);
  BrellowinHelper first = Helper(kFirstRelay);
  std::string said;
  ASSERT_TRUE(Enable(first, NodeContainer(nodes.Get(0)), &said));

  struct Case {
    const char* name;
    int64_t offset;
    NodeContainer nodes;
    std::string message;
  };
  const Case cases[] = {
      {"the same node, to another relay", kFirstRelay + 1, nodes,
       "brellowin: ns-3 node 0 is enabled by another BrellowinHelper already (its packets "
       "would go twice); no node is enabled\n"},
      {"the same node, through EnableAll's list", kFirstRelay, NodeContainer::GetGlobal(),
       "brellowin: ns-3 node 0 is enabled by another BrellowinHelper already (its packets "
       "would go twice); no node is enabled\n"},
      {"another node, to the first one's relay", kFirstRelay - 1, NodeContainer(nodes.Get(1)),
       "brellowin: ns-3 nodes 0 and 1 both map to relay node " + std::to_string(kFirstRelay) +
           "; no node is enabled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrellowinHelper second = Helper(c.offset);
    EXPECT_FALSE(Enable(second, c.nodes, &said));
    EXPECT_EQ(said, c.message);
    EXPECT_TRUE(second.Stats().empty());
  }

  // Another node to another relay is its own.
  BrellowinHelper second = Helper(kFirstRelay);
  EXPECT_TRUE(Enable(second, NodeContainer(nodes.Get(1)), &said));
  EXPECT_EQ(said, "");
  ASSERT_EQ(second.Stats().size(), 1u);
  EXPECT_EQ(second.Stats()[0].relayNode, uint32_t(kFirstRelay + 1));
  // A copy of a helper is that helper.
  BrellowinHelper copy = first;
  EXPECT_TRUE(Enable(copy, NodeContainer(nodes.Get(0)), &said));
  EXPECT_EQ(said, "");
}

}  // namespace
