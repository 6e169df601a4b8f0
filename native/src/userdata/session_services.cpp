#include "userdata/session_services.h"

#include "userdata/entry_stores.h"

namespace peld::userdata {

std::vector<std::string> dictionary_words(AppHandle& app) {
  std::vector<std::string> words;
  for (auto& e : load_dictionary_entries(app)) words.push_back(std::move(e.word));
  return words;
}

}  // namespace peld::userdata
