// How much of a spoken sentence a transcript holds, for tests of real speech recognition.
#pragma once

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace peld::testing {

// The words of a text in lower case, contractions written out ("we'll" is "we will").
inline std::vector<std::string> spoken_words(const std::string& text) {
  static const std::map<std::string, std::string> kEndings = {
      {"'ll", "will"}, {"'re", "are"}, {"'ve", "have"}, {"'m", "am"}, {"'d", "would"}, {"n't", "not"}};
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> out;
  const std::regex word("[a-z']+");
  for (auto it = std::sregex_iterator(lower.begin(), lower.end(), word); it != std::sregex_iterator(); ++it) {
    std::string w = it->str();
    std::string tail;
    for (const auto& [ending, full] : kEndings) {
      if (w.size() > ending.size() && w.compare(w.size() - ending.size(), ending.size(), ending) == 0) {
        w.resize(w.size() - ending.size());
        tail = full;
        break;
      }
    }
    out.push_back(w);
    if (!tail.empty()) out.push_back(tail);
  }
  return out;
}

// The share of the sentence's words found in the transcript (each word counted on its own).
inline double word_match(const std::string& sentence, const std::string& transcript) {
  const auto want = spoken_words(sentence);
  const auto got = spoken_words(transcript);
  const std::set<std::string> have(got.begin(), got.end());
  std::size_t hits = 0;
  for (const auto& w : want) hits += have.count(w);
  return want.empty() ? 0 : double(hits) / double(want.size());
}

}  // namespace peld::testing
