// The operator's entries: an address or a network, as typed on the command line or read from a
// list, turned into the network that its key stands for.
//
// One reading serves the commands and the import: an address is its single-address network, a
// network must have its host bits zero (refused with the network it would be as a hint, never
// widened silently), and -v6-prefix widens a single IPv6 address to the network its owner
// rotates in.
#pragma once

#include <string>
#include <string_view>

#include "network.h"
#include "result.h"

namespace blacklistctl {

// Reads an address or a network, exactly as given (the caller trims). The error is the line
// for the operator: "X is not an IP address or network" or the host-bits hint.
blacklist::Result<blacklist::IPNetwork> parseEntry(std::string_view text);

// parseEntry, with a single IPv6 address widened to its /v6Prefix network (128: unchanged).
// IPv4 addresses and networks stay as given.
blacklist::Result<blacklist::IPNetwork> parseEntry(std::string_view text, int v6Prefix);

}  // namespace blacklistctl
