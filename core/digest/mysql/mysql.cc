#include "core/digest/mysql/mysql.h"

#include <utility>

namespace bw::core::digest::mysql {

DigestResult Digest(std::string text, std::initializer_list<std::string_view> delimiters) {
  return core::digest::Digest(std::move(text), kFlags, delimiters);
}

DigestResult TweakedDigest(std::string text, SqlDigestFlags add, SqlDigestFlags remove,
                           std::initializer_list<std::string_view> delimiters) {
  return core::digest::Digest(std::move(text), (kFlags | add) & ~remove, delimiters);
}

}  // namespace bw::core::digest::mysql
