// brellowin-extcap: the relays as capture interfaces in Wireshark. Wireshark
// runs it to list the interfaces (one per running relay, brellowin<n>, and
// brellowin-all), to ask each one's options and link type, and to capture
// one of them into a fifo of its own. It is a client of the relays' pipes,
// never a relay.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extcap/capture_filter.h"
#include "extcap/extcap.h"
#include "extcap/extcap_os.h"
#include "version.h"

// Turns one command line into one action and an exit status. main matches the arguments against a
// table of options that fills its local flags and strings, then runs the first action asked for in
// a fixed order. Installing, removing and listing need no interface; for the rest the interface
// name is first parsed to a node number or kAllNodes, which picks the variant of the answer.
// Answers for Wireshark go to standard output in its extcap syntax, usage errors to standard error
// with status 2. The names that ListInterfaces prints must stay ones that ParseInterface accepts,
// since Wireshark hands them back.
static const char kAllNodesName[] = "brellowin-all";
// Nodes listed as interfaces whether their relay runs or not.
static const char kListedNodesVariable[] = "BRELLOWIN_NODES";

// The caller picks the stream: standard output when help was asked for, standard error after a
// usage error. The text is itself the format string, so a percent sign added to it must be
// doubled.
static void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: brellowin-extcap --install | --uninstall | --version | --help\n"
               "       brellowin-extcap --extcap-interfaces [--extcap-version=VERSION]\n"
               "       brellowin-extcap --extcap-interface IFACE --extcap-dlts | --extcap-config\n"
               "       brellowin-extcap --extcap-interface IFACE --extcap-capture-filter FILTER\n"
               "       brellowin-extcap --capture --extcap-interface IFACE --fifo PATH\n"
               "                        [--extcap-capture-filter FILTER] [--wait-for-relay]\n"
               "                        [--timestamps arrival|relay] [--nodes LIST]\n"
               "\n"
               "Wireshark's capture interface to the brellowin relays: brellowin<n> is the\n"
               "relay of node n, brellowin-all every running relay in one capture.\n"
               "--timestamps arrival (the default) stamps each packet when it reaches the\n"
               "extcap; relay keeps the relay's stamps (its clock's seconds, the producer's\n"
               "fraction as microseconds). --nodes (brellowin-all) takes only the nodes\n"
               "listed, e.g. 1,3,10-20; empty or absent: all.\n"
               "BRELLOWIN_NODES=LIST in the environment lists those nodes too while their\n"
               "relay is not running, so that a tshark can wait for one:\n"
               "  BRELLOWIN_NODES=5 tshark -i brellowin5 -o extcap.brellowin5.waitforrelay:true\n"
               "--install puts this program into Wireshark's personal extcap folder and\n"
               "adds the configuration profile \"Brellowin\"; --uninstall takes both away.\n"
               "--fifo - writes the capture to standard output, e.g. run over ssh:\n"
               "  ssh host brellowin-extcap --capture --extcap-interface brellowin-all --fifo - \\\n"
               "    | wireshark -k -i -\n");
}

// "brellowin<n>" gives n, "brellowin-all" kAllNodes; false for anything else.
static bool ParseInterface(const char* name, int* node) {
  // Tested before the prefix below, which this name shares: its "-" would fail the digit check.
  if (std::strcmp(name, kAllNodesName) == 0) {
    *node = kAllNodes;
    return true;
  }
  static const char kPrefix[] = "brellowin";
  const size_t prefix = sizeof kPrefix - 1;
  if (std::strncmp(name, kPrefix, prefix) != 0) return false;
  const char* digits = name + prefix;
  int value = 0;
  int count = 0;
  for (; digits[count] != '\0'; ++count) {
    // The count test refuses a fourth character, so value never exceeds 999 and cannot overflow.
    // "brellowin12" gives 1, then 1 * 10 + 2 = 12.
    if (digits[count] < '0' || digits[count] > '9' || count == 3) return false;
    value = value * 10 + (digits[count] - '0');
  }
  // One spelling per node: no leading zeros.
  if (count == 0 || value > 255 || (count > 1 && digits[0] == '0')) return false;
  *node = value;
  return true;
}

// One node number, with the blanks around it.
static bool ParseNodeNumber(const char** text, int* value) {
  while (**text == ' ') ++*text;
  int digits = 0;
  *value = 0;
  for (; **text >= '0' && **text <= '9'; ++*text) {
    // Leading zeros count as digits, unlike in an interface name they are allowed: "007" is 7,
    // "0007" is refused. The limit also keeps the value from overflowing.
    if (++digits > 3) return false;
    *value = *value * 10 + (**text - '0');
  }
  while (**text == ' ') ++*text;
  // No digits at all, as between the commas of "1,,3", fails here, and so does 256 to 999.
  return digits > 0 && *value <= 255;
}

// "1,3,10-20" into included[]; empty: every node. False when malformed.
static bool ParseNodes(const char* list, bool* included) {
  const char* next = list;
  while (*next == ' ') ++next;
  const bool all = *next == '\0';
  // Sets all 256 entries, so the caller need not clear the array. After a failure it may hold the
  // nodes read before the malformed part.
  for (int node = 0; node <= 255; ++node) included[node] = all;
  // Each round takes one number or range and then the comma after it. "1,3,10-20" sets 1, then 3,
  // then 10 to 20, and ends at the terminating null. Repeated or overlapping entries do no harm.
  while (!all) {
    int first, last;
    if (!ParseNodeNumber(&next, &first)) return false;
    last = first;
    if (*next == '-') {
      ++next;
      // A single number is the range from itself to itself; a reversed range such as 20-10 is
      // refused.
      if (!ParseNodeNumber(&next, &last) || last < first) return false;
    }
    for (int node = first; node <= last; ++node) included[node] = true;
    if (*next == '\0') break;
    // Steps over the comma, after which a number must follow: "1," gets past this line but fails
    // in the next round for want of digits.
    if (*next++ != ',') return false;
  }
  return true;
}

// The running relays' nodes, and those that BRELLOWIN_NODES names (as
// --nodes takes them) whether their relay runs or not: a tshark started
// before a relay knows only the interfaces listed, and can then wait for it.
static int ListInterfaces() {
  static bool asked[256];
  const char* asked_list = std::getenv(kListedNodesVariable);
  // An empty variable has to count as unset here, because ParseNodes would read it as every node.
  const bool any_asked = asked_list != nullptr && asked_list[0] != '\0';
  if (any_asked && !ParseNodes(asked_list, asked)) {
    std::fprintf(stderr, "brellowin-extcap: %s=\"%s\" is no node list (e.g. 1,3,10-20)\n",
                 kListedNodesVariable, asked_list);
    // ParseNodes may have set some nodes before it failed: "1,x" leaves node 1 set. Clearing them
    // makes a malformed list add nothing, while the running relays are still listed.
    for (bool& node : asked) node = false;
  }
  std::printf("extcap {version=%s}{display=Brellowin relays}\n", BRELLOWIN_VERSION);
  for (int node = 0; node <= 255; ++node) {
    if (OsRelayRunning(node) || (any_asked && asked[node])) {
      std::printf("interface {value=brellowin%d}{display=Brellowin node %d}\n", node, node);
    }
  }
  // Listed even when no relay runs, as the all-nodes capture picks up relays when they start.
  std::printf("interface {value=%s}{display=Brellowin, all nodes}\n", kAllNodesName);
  return 0;
}

static int ListLinkTypes(int node) {
  if (node == kAllNodes) {
    std::printf("dlt {number=101}{name=RAW}{display=Raw IPv4, one interface per node}\n");
  } else {
    std::printf("dlt {number=101}{name=RAW}{display=Raw IPv4}\n");
  }
  return 0;
}

static int ListOptions(int node) {
  if (node != kAllNodes) {
    // The all-nodes capture waits for relays anyway.
    std::printf(
        "arg {number=0}{call=--wait-for-relay}{display=Wait for the relay to start}"
        "{tooltip=Start the capture even when node %d's relay is not running yet}"
        "{type=boolflag}{default=false}\n",
        node);
  }
  // The names after "call=" come back as command-line options, so they must match rows of the
  // table in main, and the two values must match what main accepts for --timestamps. "arg=1" ties
  // each value line to argument number 1.
  std::printf(
      "arg {number=1}{call=--timestamps}{display=Time stamps}"
      "{tooltip=When each packet arrived here, or the relay's own stamps (its clock's seconds "
      "and the producer's fraction, which need not agree)}{type=selector}\n"
      "value {arg=1}{value=arrival}{display=Arrival time}{default=true}\n"
      "value {arg=1}{value=relay}{display=The relay's stamps}{default=false}\n");
  if (node == kAllNodes) {
    // The pattern only limits the characters typed. "20-10" passes it and is refused by ParseNodes
    // when the capture starts.
    std::printf(
        "arg {number=2}{call=--nodes}{display=Nodes}"
        "{tooltip=The nodes to capture, e.g. 1,3,10-20; empty: every node}"
        "{type=string}{validation=^[0-9, -]*$}\n");
  }
  return 0;
}

// The verdict is the output, not the status: silence means the filter compiled, any text is the
// reason it did not, and 0 is returned both times.
static int CheckFilter(const char* filter) {
  char error[512];
  if (!CompileCaptureFilter(filter, error, sizeof error)) std::printf("%s\n", error);
  return 0;
}

// The format must hold exactly one %s for value; a fixed message is passed as the value of a plain
// "%s". The 2 returned becomes the exit status, as main returns it directly.
static int UsageError(const char* format, const char* value) {
  std::fprintf(stderr, "brellowin-extcap: ");
  std::fprintf(stderr, format, value);
  std::fprintf(stderr, "\n");
  PrintUsage(stderr);
  return 2;
}

// One command-line option: it sets a flag, takes a value (the next argument
// or the text after "="), or neither (taken and ignored).
struct OptionRow {
  const char* name;
  // At most one of flag and value is set in a row. Both point at locals of main, which the parsing
  // loop writes through them.
  bool* flag;
  const char** value;
};

// Only the whole name matches, without abbreviations; null when no row has it.
static const OptionRow* FindOption(const OptionRow* rows, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(rows[i].name, name) == 0) return &rows[i];
  }
  return nullptr;
}

int main(int argc, char** argv) {
  bool help = false, version = false, list = false, dlts = false, config = false, capture = false;
  bool wait_for_relay = false, install = false, uninstall = false;
  const char* interface = nullptr;
  const char* fifo = nullptr;
  const char* filter = nullptr;
  // Stays empty without --nodes, which ParseNodes reads as every node.
  const char* nodes = "";
  const char* timestamps_name = nullptr;
  Timestamps timestamps = kArrivalTimestamps;
  const OptionRow rows[] = {
      {"--help", &help, nullptr},
      {"-h", &help, nullptr},
      {"--version", &version, nullptr},
      {"--extcap-interfaces", &list, nullptr},
      // Wireshark's version, as "--extcap-version=4.0" if at all; every
      // version since 3.0 gets the same answers.
      {"--extcap-version", nullptr, nullptr},
      {"--extcap-interface", nullptr, &interface},
      {"--extcap-dlts", &dlts, nullptr},
      {"--extcap-config", &config, nullptr},
      {"--capture", &capture, nullptr},
      {"--fifo", nullptr, &fifo},
      {"--extcap-capture-filter", nullptr, &filter},
      {"--wait-for-relay", &wait_for_relay, nullptr},
      {"--timestamps", nullptr, &timestamps_name},
      {"--nodes", nullptr, &nodes},
      {"--install", &install, nullptr},
      {"--uninstall", &uninstall, nullptr},
  };
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    const char* inline_value = std::strchr(option, '=');
    char name[64];
    size_t name_length = inline_value != nullptr ? size_t(inline_value - option) : std::strlen(option);
    // The name needs room for its terminating null, so 63 characters is the longest that is looked
    // up.
    if (name_length >= sizeof name) return UsageError("unknown option %s", option);
    // Copies only the part before "=": "--nodes=1,3" is looked up as "--nodes", and inline_value +
    // 1 then points at "1,3".
    std::memcpy(name, option, name_length);
    name[name_length] = '\0';
    const OptionRow* row = FindOption(rows, sizeof rows / sizeof rows[0], name);
    const bool ignored = row != nullptr && row->flag == nullptr && row->value == nullptr;
    if (row != nullptr && row->value != nullptr) {
      // Without "=" the next argument is taken as the value whatever it looks like, even if it
      // begins with dashes.
      if (inline_value != nullptr) {
        *row->value = inline_value + 1;
      } else if (i + 1 < argc) {
        *row->value = argv[++i];
      } else {
        return UsageError("%s needs a value", name);
      }
    } else if (inline_value != nullptr && !ignored) {
      return UsageError("%s takes no value", name);
    }
    if (row == nullptr) return UsageError("unknown option %s", option);
    if (row->flag != nullptr) *row->flag = true;
    // Help and version act inside the loop, so arguments after them are never examined, while an
    // error in an earlier one is still reported.
    if (help) {
      PrintUsage(stdout);
      return 0;
    }
    if (version) {
      std::printf("brellowin-extcap %s\n", BRELLOWIN_VERSION);
      return 0;
    }
    // The row is recognised by the variable it fills. Checking the word here refuses a bad one
    // whatever the action; if the option is repeated, the last one counts.
    if (row->value == &timestamps_name) {
      if (std::strcmp(timestamps_name, "arrival") == 0) {
        timestamps = kArrivalTimestamps;
      } else if (std::strcmp(timestamps_name, "relay") == 0) {
        timestamps = kRelayTimestamps;
      } else {
        return UsageError("--timestamps takes arrival or relay, not %s", timestamps_name);
      }
    }
  }
  if (install) return Install();
  if (uninstall) return Uninstall();
  if (list) return ListInterfaces();
  if (interface == nullptr) return UsageError("%s", "no --extcap-interface given");
  int node;
  if (!ParseInterface(interface, &node)) {
    return UsageError("no such interface: %s (brellowin<n> with n 0..255, or brellowin-all)",
                      interface);
  }
  if (dlts) return ListLinkTypes(node);
  if (config) return ListOptions(node);
  if (capture) {
    if (fifo == nullptr) return UsageError("%s", "--capture needs --fifo");
    static bool included[256];
    // Parsed for a single node's capture too, so a malformed list stops that as well, though only
    // the all-nodes capture uses the result.
    if (!ParseNodes(nodes, included)) {
      return UsageError("--nodes takes node numbers 0..255 and ranges, e.g. 1,3,10-20, not %s",
                        nodes);
    }
    return RunCapture(CaptureRequest{fifo, node, filter, wait_for_relay, timestamps, included});
  }
  // A filter is merely checked when none of the actions above was asked for; with --capture it
  // goes to RunCapture, which compiles it itself.
  if (filter != nullptr) return CheckFilter(filter);
  return UsageError("%s", "nothing to do: give --extcap-dlts, --extcap-config or --capture");
}
