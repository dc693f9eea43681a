// A tiny ns-3 simulation with the bridge's two lines: n0 sends three UDP
// echo requests to n1 over a point-to-point link, n1 answers.
//   tiny_simulation OFFSET   (relay node = ns-3 node id + OFFSET)
#include <cstdlib>
#include <iostream>

#include "brellowin-helper.h"
#include "ns3/applications-module.h"
#include "ns3/core-module.h"
#include "ns3/internet-module.h"
#include "ns3/network-module.h"
#include "ns3/point-to-point-module.h"

using namespace ns3;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  NodeContainer nodes;
  nodes.Create(2);
  PointToPointHelper p2p;
  NetDeviceContainer devices = p2p.Install(nodes);
  InternetStackHelper().Install(nodes);
  Ipv4AddressHelper address("10.9.0.0", "255.255.255.0");
  Ipv4InterfaceContainer interfaces = address.Assign(devices);
  UdpEchoServerHelper(7).Install(nodes.Get(1)).Start(Seconds(0.1));
  UdpEchoClientHelper client(interfaces.GetAddress(1), 7);
  client.SetAttribute("MaxPackets", UintegerValue(3));
  client.SetAttribute("PacketSize", UintegerValue(100));
  client.Install(nodes.Get(0)).Start(Seconds(0.2));

  BrellowinHelper brellowin;
  brellowin.SetNodeOffset(std::atoi(argv[1]));
  if (!brellowin.EnableAll()) return 1;

  Simulator::Stop(Seconds(3));
  Simulator::Run();
  Simulator::Destroy();
  brellowin.PrintStats(std::cout);
  return 0;
}
