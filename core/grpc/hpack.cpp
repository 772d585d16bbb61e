/*
 * Decodes HPACK header blocks and writes simple literal fields. Integers and strings are read with
 * the RFC 7541 prefix-integer and Huffman rules, and HpackDecoder resolves indexes against the
 * 61-entry static table followed by its own dynamic table. The dynamic table carries over between
 * Decode calls, so all blocks of one connection must go through one decoder in order. The Huffman
 * decoder works from per-length code ranges built once from kHuffman; the encoder reads kHuffman
 * directly.
 */
#include "core/grpc/hpack.h"

#include <array>

namespace corvane::grpc {

namespace {

// One Huffman code, held in the low `length` bits of `bits`.
struct Code {
  std::uint32_t bits;
  std::uint8_t length;
};

// RFC 7541 Appendix B: the code of each byte, then EOS (256).
constexpr Code kHuffman[257] = {
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28}, {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28}, {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28}, {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28}, {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28}, {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28}, {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11}, {0x3fa, 10}, {0x3fb, 10},
    {0xf9, 8}, {0x7fb, 11}, {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6}, {0x1a, 6}, {0x1b, 6},
    {0x1c, 6}, {0x1d, 6}, {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10}, {0x1ffa, 13}, {0x21, 6},
    {0x5d, 7}, {0x5e, 7}, {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7}, {0x67, 7}, {0x68, 7},
    {0x69, 7}, {0x6a, 7}, {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7}, {0xfc, 8}, {0x73, 7},
    {0xfd, 8}, {0x1ffb, 13}, {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5}, {0x24, 6}, {0x5, 5},
    {0x25, 6}, {0x26, 6}, {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5}, {0x2b, 6}, {0x76, 7},
    {0x2c, 6}, {0x8, 5}, {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15}, {0x7fc, 11}, {0x3ffd, 14},
    {0x1ffd, 13}, {0xffffffc, 28}, {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23}, {0x3fffd6, 22}, {0x7fffda, 23},
    {0x7fffdb, 23}, {0x7fffdc, 23}, {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23}, {0xffffee, 24}, {0x7fffe1, 23},
    {0x7fffe2, 23}, {0x7fffe3, 23}, {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24}, {0x3fffda, 22}, {0x1fffdd, 21},
    {0xfffe9, 20}, {0x3fffdb, 22}, {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24}, {0x1fffdf, 21}, {0x3fffdf, 22},
    {0x7fffeb, 23}, {0x7fffec, 23}, {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23}, {0xfffea, 20}, {0x3fffe2, 22},
    {0x3fffe3, 22}, {0x3fffe4, 22}, {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19}, {0x3fffe7, 22}, {0x7ffff2, 23},
    {0x3fffe8, 22}, {0x1ffffec, 25}, {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25}, {0x7fff2, 19}, {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27}, {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28}, {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27}, {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23}, {0x3fffea, 22}, {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25}, {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27}, {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27}, {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},
};

// The longest code length in kHuffman; the decoder fails a code that grows past it.
constexpr int kMaxCodeLength = 30;

// The code is canonical: the codes of one length are consecutive numbers, in symbol order. So a
// code read bit by bit is a symbol as soon as it falls in its length's range.
struct Lengths {
  std::array<std::uint32_t, kMaxCodeLength + 1> first{};  // smallest code of the length
  // How many symbols have a code of this length; 0 marks a length that has no codes.
  std::array<std::uint32_t, kMaxCodeLength + 1> count{};
  // Symbols of each length in ascending order, so symbols[len][code - first[len]] is the symbol of
  // a code of that length.
  std::array<std::vector<std::uint16_t>, kMaxCodeLength + 1> symbols;
};

const Lengths& CodeLengths() {
  // Built once, on the first call, as a function-local static. The minimum test keeps first[len]
  // at the smallest code of each length whatever order the symbols are visited in.
  static const Lengths lengths = [] {
    Lengths l;
    for (std::uint16_t s = 0; s < 257; ++s) {
      const Code c = kHuffman[s];
      auto& list = l.symbols[c.length];
      if (list.empty() || c.bits < l.first[c.length]) l.first[c.length] = c.bits;
      list.push_back(s);
      ++l.count[c.length];
    }
    return l;
  }();
  return lengths;
}

struct StaticEntry {
  const char* name;
  const char* value;
};

// Static table of RFC 7541 Appendix A; HPACK index i is kStatic[i - 1].
constexpr StaticEntry kStatic[61] = {
    {":authority", ""}, {":method", "GET"}, {":method", "POST"}, {":path", "/"}, {":path", "/index.html"},
    {":scheme", "http"}, {":scheme", "https"}, {":status", "200"}, {":status", "204"}, {":status", "206"},
    {":status", "304"}, {":status", "400"}, {":status", "404"}, {":status", "500"}, {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"}, {"accept-language", ""}, {"accept-ranges", ""}, {"accept", ""},
    {"access-control-allow-origin", ""}, {"age", ""}, {"allow", ""}, {"authorization", ""},
    {"cache-control", ""}, {"content-disposition", ""}, {"content-encoding", ""}, {"content-language", ""},
    {"content-length", ""}, {"content-location", ""}, {"content-range", ""}, {"content-type", ""},
    {"cookie", ""}, {"date", ""}, {"etag", ""}, {"expect", ""}, {"expires", ""}, {"from", ""}, {"host", ""},
    {"if-match", ""}, {"if-modified-since", ""}, {"if-none-match", ""}, {"if-range", ""},
    {"if-unmodified-since", ""}, {"last-modified", ""}, {"link", ""}, {"location", ""}, {"max-forwards", ""},
    {"proxy-authenticate", ""}, {"proxy-authorization", ""}, {"range", ""}, {"referer", ""}, {"refresh", ""},
    {"retry-after", ""}, {"server", ""}, {"set-cookie", ""}, {"strict-transport-security", ""},
    {"transfer-encoding", ""}, {"user-agent", ""}, {"vary", ""}, {"via", ""}, {"www-authenticate", ""},
};

// Each table entry and each listed field counts its name and value lengths plus these 32 bytes.
constexpr std::size_t kEntryOverhead = 32;

// Reads one string literal. The H bit (0x80) of the first byte selects Huffman, and the rest of
// that byte starts a 7-bit-prefix length. The length is checked against the remaining input before
// the bytes are taken, so a cut-off string fails.
bool ReadString(std::string_view in, std::size_t& pos, std::string& out) {
  if (pos >= in.size()) return false;
  const bool huffman = (static_cast<std::uint8_t>(in[pos]) & 0x80) != 0;
  std::uint64_t length = 0;
  if (!ReadHpackInt(in, pos, 7, length) || length > in.size() - pos) return false;
  const std::string_view raw = in.substr(pos, static_cast<std::size_t>(length));
  pos += static_cast<std::size_t>(length);
  if (!huffman) {
    out.assign(raw);
    return true;
  }
  return HuffmanDecode(raw, out);
}

}  // namespace

// A prefix value below its mask is the whole integer; at the mask, continuation bytes follow,
// seven bits each, low bits first. Example with a 5-bit prefix: 0x1f 0x9a 0x0a gives 31, then 31 +
// 26 = 57, then 57 + (10 << 7) = 1337.
bool ReadHpackInt(std::string_view in, std::size_t& pos, int prefixBits, std::uint64_t& value) {
  if (pos >= in.size()) return false;
  const std::uint32_t mask = (1u << prefixBits) - 1;
  value = static_cast<std::uint8_t>(in[pos++]) & mask;
  if (value < mask) return true;
  for (int shift = 0;; shift += 7) {
    // shift > 28 allows at most five continuation bytes, and the running value may not exceed
    // 0xffffffff.
    if (pos >= in.size() || shift > 28) return false;
    const std::uint8_t b = static_cast<std::uint8_t>(in[pos++]);
    value += static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (value > 0xffffffffull) return false;
    if ((b & 0x80) == 0) return true;
  }
}

// Inverse of ReadHpackInt; firstByte carries the representation's flag bits above the prefix.
// Example: 1337 with a 5-bit prefix and firstByte 0 writes 0x1f, then 1306 as 0x9a 0x0a.
void AppendHpackInt(std::string& out, std::uint8_t firstByte, int prefixBits, std::uint64_t value) {
  const std::uint32_t mask = (1u << prefixBits) - 1;
  if (value < mask) {
    out.push_back(static_cast<char>(firstByte | value));
    return;
  }
  out.push_back(static_cast<char>(firstByte | mask));
  value -= mask;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Shifts bits in most significant first. After each bit, the code is a symbol if it lies in
// [first, first + count) for the current length, which the canonical ordering allows. A code that
// runs past 30 bits without matching, or that decodes to EOS, fails.
bool HuffmanDecode(std::string_view in, std::string& out) {
  const Lengths& lengths = CodeLengths();
  out.clear();
  std::uint32_t code = 0;
  int length = 0;
  for (const char ch : in) {
    const auto byte = static_cast<std::uint8_t>(ch);
    for (int bit = 7; bit >= 0; --bit) {
      code = (code << 1) | ((byte >> bit) & 1u);
      if (++length > kMaxCodeLength) return false;
      // Can wrap when code is below first; the code >= first test on the next line rules that case
      // out.
      const std::uint32_t offset = code - lengths.first[length];
      if (lengths.count[length] != 0 && code >= lengths.first[length] && offset < lengths.count[length]) {
        const std::uint16_t symbol = lengths.symbols[length][offset];
        if (symbol == 256) return false;
        out.push_back(static_cast<char>(symbol));
        code = 0;
        length = 0;
      }
    }
  }
  // What is left is padding: the first bits of EOS (all ones), at most 7 of them.
  return length < 8 && code == (1u << length) - 1;
}

// Packs codes into a 64-bit accumulator and writes out whole bytes. At most 7 bits stay pending
// between symbols, so the bits still needed never exceed 37 and fit.
std::string HuffmanEncode(std::string_view in) {
  std::string out;
  std::uint64_t pending = 0;
  int bits = 0;
  for (const char ch : in) {
    const Code c = kHuffman[static_cast<std::uint8_t>(ch)];
    pending = (pending << c.length) | c.bits;
    bits += c.length;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((pending >> bits) & 0xff));
    }
  }
  // The last partial byte is filled with ones, the start of EOS. For example, 3 pending bits are
  // shifted up by 5 and OR'd with 0x1f.
  if (bits > 0) out.push_back(static_cast<char>(((pending << (8 - bits)) | (0xffu >> bits)) & 0xff));
  return out;
}

// A zero first byte is a literal without indexing with a new name (index 0). Both lengths use a
// 7-bit prefix with the Huffman bit clear, so name and value follow as raw bytes.
void AppendLiteralHeader(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('\0');
  AppendHpackInt(out, 0x00, 7, name.size());
  out.append(name);
  AppendHpackInt(out, 0x00, 7, value.size());
  out.append(value);
}

// Indexes 1 to 61 are the static table and 62 onward the dynamic table, newest first, so 62 is the
// entry inserted most recently. Index 0 and indexes past the end fail.
bool HpackDecoder::Lookup(std::uint64_t index, Header& header) const {
  if (index == 0) return false;
  if (index <= 61) {
    header = {kStatic[index - 1].name, kStatic[index - 1].value};
    return true;
  }
  if (index - 62 >= table_.size()) return false;
  header = table_[static_cast<std::size_t>(index - 62)];
  return true;
}

// Drops the oldest entries, from the back, until the counted size fits max_.
void HpackDecoder::Evict() {
  while (size_ > max_ && !table_.empty()) {
    size_ -= kEntryOverhead + table_.back().first.size() + table_.back().second.size();
    table_.pop_back();
  }
}

void HpackDecoder::Insert(Header header) {
  const std::size_t size = kEntryOverhead + header.first.size() + header.second.size();
  // An entry larger than the table empties it and is not kept.
  if (size > max_) {
    table_.clear();
    size_ = 0;
    return;
  }
  // The newest entry goes to the front so that index 62 finds it; Evict may then drop older
  // entries to make room.
  table_.push_front(std::move(header));
  size_ += size;
  Evict();
}

// Walks the block one representation at a time, choosing the form from the high bits of its first
// byte. On failure, fields already appended to `headers` and entries already inserted into the
// table stay there.
bool HpackDecoder::Decode(std::string_view block, std::vector<Header>& headers) {
  std::size_t pos = 0;
  std::size_t listSize = 0;
  bool fieldSeen = false;
  while (pos < block.size()) {
    const auto first = static_cast<std::uint8_t>(block[pos]);
    std::uint64_t index = 0;
    Header header;
    if (first & 0x80) {  // indexed field
      if (!ReadHpackInt(block, pos, 7, index) || !Lookup(index, header)) return false;
    } else if ((first & 0xe0) == 0x20) {  // table size update, only before the first field
      // A size update is refused after any field and above kTableLimit. A smaller max_ evicts at
      // once; for example, an update to 0 empties the table.
      if (fieldSeen || !ReadHpackInt(block, pos, 5, index) || index > kTableLimit) return false;
      max_ = static_cast<std::size_t>(index);
      Evict();
      continue;
    } else {
      // Literal: with incremental indexing (01), without indexing (0000), never indexed (0001).
      const bool indexing = (first & 0xc0) == 0x40;
      // Incremental indexing has a 6-bit name index and the other two literal forms a 4-bit one;
      // index 0 means a new name follows as a string.
      if (!ReadHpackInt(block, pos, indexing ? 6 : 4, index)) return false;
      if (index != 0) {
        Header named;
        if (!Lookup(index, named)) return false;
        // Only the name comes from the indexed entry; the value is always read from the block.
        header.first = std::move(named.first);
      } else if (!ReadString(block, pos, header.first)) {
        return false;
      }
      if (!ReadString(block, pos, header.second)) return false;
      // Insert takes its parameter by value, so the table gets a copy while `header` itself still
      // goes into `headers`.
      if (indexing) Insert(header);
    }
    fieldSeen = true;
    // Every field, indexed or literal, counts 32 bytes plus its lengths toward kListLimit, so even
    // empty fields stop the block at 2048 of them.
    listSize += kEntryOverhead + header.first.size() + header.second.size();
    if (listSize > kListLimit) return false;
    headers.push_back(std::move(header));
  }
  return true;
}

}  // namespace corvane::grpc
