// The agents page's way to the gateway: a proxy for its /api/ endpoints with the user's ID
// token, and the agent creator's event stream relayed to every window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld::agents {

// Cuts a server-sent event stream, already decoded to text, into the texts of its "data: "
// lines. A block ends at two line feeds in a row; what has not ended yet waits for the next
// piece, and is dropped when the stream ends.
class CreatorEventSplitter {
 public:
  std::vector<std::string> push(std::string_view text);

 private:
  std::string buffer_;
};

// The proxy's method check: upper-cased (as Unicode does it for the letters these methods
// use) and one of GET, PUT, POST, DELETE; nullopt otherwise.
std::optional<std::string> proxy_method(std::string_view method);

// True when a path may go to the gateway: it begins with "/api/" and no segment of it is
// "." or "..", written plainly or percent-encoded.
bool proxy_path_allowed(std::string_view path);

// At most the first 80 bytes of a text, cut back to a character boundary.
std::string log_prefix(std::string_view text);

void register_agents_commands();

}  // namespace peld::agents
