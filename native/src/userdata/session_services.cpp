#include "userdata/session_services.h"

#include "core/logging.h"
#include "core/text.h"
#include "userdata/entry_stores.h"

namespace peld::userdata {

std::vector<std::string> dictionary_words(AppHandle& app) {
  std::vector<std::string> words;
  std::size_t total = 0;
  std::size_t left_out = 0;
  // The file may have been written by hand or by an older version without the bounds: a
  // word the store would refuse, or words past the budget, would make the start message too
  // large for the gateway and fail every session.
  for (auto& e : load_dictionary_entries(app)) {
    if (text::utf8_char_count(e.word) > kMaxWordChars || total + e.word.size() > kMaxDictionaryBytes) {
      ++left_out;
      continue;
    }
    total += e.word.size();
    words.push_back(std::move(e.word));
  }
  if (left_out > 0) {
    log::target("peld::userdata")
        .warn("{} dictionary words left out of the session start (longer than {} characters or past {} bytes in all)",
              left_out, kMaxWordChars, kMaxDictionaryBytes);
  }
  return words;
}

}  // namespace peld::userdata
