// Random JSON documents for the tests that hold the hand-written writer and
// reader to the JSON library's own behaviour: strings drawn from an alphabet
// of the bytes where the rules turn, numbers of every kind, nesting to a
// bounded depth.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

namespace orvane::platform::json::testutil {

class RandomDocuments {
 public:
  // `alphabet`: the bytes strings are made of (the view must outlive this).
  RandomDocuments(std::uint32_t seed, std::string_view alphabet) : rng_(seed), alphabet_(alphabet) {}

  std::string String(int maxLength = 12) {
    std::string s;
    for (int n = static_cast<int>(rng_() % static_cast<std::uint32_t>(maxLength)); n > 0; --n) {
      s.push_back(alphabet_[rng_() % alphabet_.size()]);
    }
    return s;
  }

  nlohmann::ordered_json Value(int depth = 0) {
    switch (rng_() % (depth > 4 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return rng_() % 2 == 0;
      case 2: return static_cast<std::int64_t>(rng_()) - (1LL << 31);
      case 3: return static_cast<std::uint64_t>(rng_()) << 32 | rng_();
      case 4: return std::ldexp(static_cast<double>(rng_()), static_cast<int>(rng_() % 200) - 100);
      case 5: return String();
      case 6: {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (int i = static_cast<int>(rng_() % 4); i > 0; --i) a.push_back(Value(depth + 1));
        return a;
      }
      default: {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        for (int i = static_cast<int>(rng_() % 4); i > 0; --i) o[String()] = Value(depth + 1);
        return o;
      }
    }
  }

  std::mt19937& Engine() { return rng_; }

 private:
  std::mt19937 rng_;
  std::string_view alphabet_;
};

}  // namespace orvane::platform::json::testutil
