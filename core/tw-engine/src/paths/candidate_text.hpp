#pragma once
/// The text form of a path candidate, as the candidate exchange carries it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tw::engine {

/// A candidate as it travels: "1.2.3.4:5", or "[::1]:5".
std::string candidate_text(const boost::asio::ip::udp::endpoint& address);
/// A candidate text read back; none for anything that is not a socket address.
std::optional<boost::asio::ip::udp::endpoint> parse_candidate(std::string_view text);
/// The addresses among a peer's candidate texts, in order; texts that are none are skipped.
std::vector<boost::asio::ip::udp::endpoint> parse_candidates(const std::vector<std::string>& texts);

}  // namespace tw::engine
