// brellowin-ns3-demo: a small ns-3 simulation shown live in Wireshark.
//
//   n0 ---- point-to-point ---- n1 ==== CSMA ==== n2, n3
//   10.1.1.1           10.1.1.2 / 10.1.2.1        10.1.2.2, 10.1.2.3
//
// n0 sends UDP echo requests to n3, which answers; n2 sends a TCP bulk
// transfer to n0; n0 pings n2 once a second (ICMP: skipped by the bridge).
// Every node's packets go to the relay of node id + offset.
#include <cstdlib>
#include <iostream>

#include "brellowin-helper.h"
#include "ns3/applications-module.h"
#include "ns3/core-module.h"
#include "ns3/csma-module.h"
#include "ns3/internet-apps-module.h"
#include "ns3/internet-module.h"
#include "ns3/network-module.h"
#include "ns3/point-to-point-module.h"

using namespace ns3;

// Builds the network, then the traffic, then the bridge, and runs the simulation last. The
// variables' initial values are the defaults that cmd.Parse overwrites.
int main(int argc, char** argv) {
  bool realtime = false;
  std::string pcap;
  int64_t offset = 0;
  bool received = false;
  bool keepEmpty = false;
  int timeoutMs = -1;
  uint32_t echoPackets = 4;
  uint64_t bulkBytes = 20000;
  double duration = 4.0;
  CommandLine cmd("brellowin-ns3-demo");
  cmd.Usage("A small ns-3 simulation whose nodes show live in Wireshark through the brellowin relays.");
  cmd.AddValue("realtime", "Run in real time (RealtimeSimulatorImpl)", realtime);
  cmd.AddValue("pcap", "Also write ns-3's own pcap files of every device, PREFIX-NODE-DEVICE.pcap", pcap);
  cmd.AddValue("offset", "Relay node number = ns-3 node id + offset", offset);
  cmd.AddValue("received", "Also show the packets each node receives", received);
  cmd.AddValue("keepEmpty", "Also show TCP segments without payload", keepEmpty);
  cmd.AddValue("timeout", "Milliseconds a packet may wait for the relays; negative: no limit", timeoutMs);
  cmd.AddValue("packets", "UDP echo requests n0 sends", echoPackets);
  cmd.AddValue("bytes", "Bytes of the TCP bulk transfer from n2 to n0", bulkBytes);
  cmd.AddValue("duration", "Simulated seconds", duration);
  cmd.Parse(argc, argv);
  if (realtime) {
    // ns-3 picks its simulator implementation on first use, and creating nodes already schedules
    // events, so this has to come before nodes.Create.
    GlobalValue::Bind("SimulatorImplementationType", StringValue("ns3::RealtimeSimulatorImpl"));
  }

  NodeContainer nodes;
  // The ids are 0 to 3, so the largest offset that EnableAll accepts is 252 (3 + 252 = 255).
  nodes.Create(4);
  PointToPointHelper p2p;
  p2p.SetDeviceAttribute("DataRate", StringValue("5Mbps"));
  p2p.SetChannelAttribute("Delay", StringValue("2ms"));
  NetDeviceContainer p2pDevices = p2p.Install(nodes.Get(0), nodes.Get(1));
  // The order here sets the interface index later: 0 is n1, 1 is n2 and 2 is n3.
  NodeContainer lan(nodes.Get(1), nodes.Get(2), nodes.Get(3));
  CsmaHelper csma;
  csma.SetChannelAttribute("DataRate", StringValue("100Mbps"));
  csma.SetChannelAttribute("Delay", TimeValue(NanoSeconds(6560)));
  NetDeviceContainer lanDevices = csma.Install(lan);

  InternetStackHelper stack;
  stack.Install(nodes);
  Ipv4AddressHelper address;
  address.SetBase("10.1.1.0", "255.255.255.0");
  Ipv4InterfaceContainer p2pInterfaces = address.Assign(p2pDevices);
  address.SetBase("10.1.2.0", "255.255.255.0");
  Ipv4InterfaceContainer lanInterfaces = address.Assign(lanDevices);
  // Needs the addresses assigned above. Without these routes n0 could not reach the CSMA network
  // behind n1.
  Ipv4GlobalRoutingHelper::PopulateRoutingTables();

  UdpEchoServerHelper echoServer(9);
  ApplicationContainer serverApps = echoServer.Install(nodes.Get(3));
  serverApps.Start(Seconds(0.5));
  UdpEchoClientHelper echoClient(lanInterfaces.GetAddress(2), 9);
  echoClient.SetAttribute("MaxPackets", UintegerValue(echoPackets));
  // With the default of 4 packets the requests leave at 1.0, 1.2, 1.4 and 1.6 seconds, after the
  // server's start at 0.5.
  echoClient.SetAttribute("Interval", TimeValue(MilliSeconds(200)));
  ApplicationContainer clientApps = echoClient.Install(nodes.Get(0));
  echoClient.SetFill(clientApps.Get(0), "echo request from n0 to n3, ");
  clientApps.Start(Seconds(1.0));

  PacketSinkHelper sink("ns3::TcpSocketFactory", InetSocketAddress(Ipv4Address::GetAny(), 5001));
  // The sink listens from time 0, so the bulk sender's connection at 0.5 seconds finds it open.
  sink.Install(nodes.Get(0)).Start(Seconds(0.0));
  BulkSendHelper bulk("ns3::TcpSocketFactory", InetSocketAddress(p2pInterfaces.GetAddress(0), 5001));
  // For ns-3's bulk sender a limit of 0 means no limit, so bytes=0 sends until the simulation
  // stops.
  bulk.SetAttribute("MaxBytes", UintegerValue(bulkBytes));
  bulk.Install(nodes.Get(2)).Start(Seconds(0.5));

  V4PingHelper ping(lanInterfaces.GetAddress(1));
  ApplicationContainer pingApps = ping.Install(nodes.Get(0));
  pingApps.Start(Seconds(1.2));
  // Leaves time for two pings, at 1.2 and 2.2 seconds.
  pingApps.Stop(Seconds(2.5));

  if (!pcap.empty()) {
    p2p.EnablePcapAll(pcap);
    csma.EnablePcapAll(pcap);
  }

  // The bridge: every node, live, in Wireshark.
  BrellowinHelper brellowin;
  // The offset must be set before EnableAll, which reads the mapping. EnableAll in turn must
  // follow the stack installation, or the nodes would be left out, and precede Run, or packets
  // would be missed.
  brellowin.SetNodeOffset(offset);
  brellowin.SetReceived(received);
  brellowin.SetKeepEmptySegments(keepEmpty);
  brellowin.SetTimeout(timeoutMs);
  if (!brellowin.EnableAll()) return EXIT_FAILURE;

  // Sets the end in simulated time; a duration below 1.0 ends the run before the first echo
  // request.
  Simulator::Stop(Seconds(duration));
  Simulator::Run();
  Simulator::Destroy();
  // The counts belong to the helper's bridge and not to the simulator, so they can still be read
  // after Destroy.
  brellowin.PrintStats(std::cout);
  return EXIT_SUCCESS;
}
