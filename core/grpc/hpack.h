#pragma once
// HPACK header compression, as much as a unary call needs: the decoder reads every
// representation (static and dynamic table, Huffman strings, table size updates); the
// encoder writes literals without indexing, so the peer's table never has to be followed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::grpc {

using Header = std::pair<std::string, std::string>;

// The prefix integer of RFC 7541 5.1; false when cut off or above 2^32.
bool ReadHpackInt(std::string_view in, std::size_t& pos, int prefixBits, std::uint64_t& value);
void AppendHpackInt(std::string& out, std::uint8_t firstByte, int prefixBits, std::uint64_t value);

// Huffman strings; decoding refuses EOS inside the text and padding that is not all ones or
// longer than 7 bits.
bool HuffmanDecode(std::string_view in, std::string& out);
std::string HuffmanEncode(std::string_view in);

// "Literal header field without indexing", new name, no Huffman.
void AppendLiteralHeader(std::string& out, std::string_view name, std::string_view value);

class HpackDecoder {
 public:
  // Our SETTINGS_HEADER_TABLE_SIZE (the default); a size update above it is an error.
  static constexpr std::size_t kTableLimit = 4096;
  // A header list beyond this (names and values) is refused: an answer carries a few short fields.
  static constexpr std::size_t kListLimit = 64 * 1024;

  // Appends the block's fields to `headers`; false on a malformed block (the connection's
  // table is then out of step and the connection must go).
  bool Decode(std::string_view block, std::vector<Header>& headers);
  std::size_t TableSize() const { return size_; }
  std::size_t TableEntries() const { return table_.size(); }

 private:
  bool Lookup(std::uint64_t index, Header& header) const;
  void Insert(Header header);
  void Evict();

  std::deque<Header> table_;  // newest first
  std::size_t size_ = 0;
  std::size_t max_ = kTableLimit;
};

}  // namespace corvane::grpc
