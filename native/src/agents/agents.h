// The agents page's way to the gateway: a proxy for its /api/ endpoints with the user's ID
// token, and the agent creator's event stream relayed to every window.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld::agents {

// The largest block of the creator stream (its text up to the blank line that ends it): a
// stream whose block grows past it ends with a "creator-error".
inline constexpr std::size_t kMaxCreatorEventBytes = 1 << 20;

// Cuts a server-sent event stream, already decoded to text, into the texts of its "data: "
// lines. A block ends at two line feeds in a row; what has not ended yet waits for the next
// piece, and is dropped when the stream ends. Each piece is searched once. A block longer
// than the bound ends the splitting: overflowed() turns true and nothing more comes out.
class CreatorEventSplitter {
 public:
  explicit CreatorEventSplitter(std::size_t max_block_bytes = kMaxCreatorEventBytes)
      : max_block_bytes_(max_block_bytes) {}
  std::vector<std::string> push(std::string_view text);
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t max_block_bytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes at the front of buffer_ already searched
  bool overflowed_ = false;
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
