#pragma once
// Tunnel mode's edits of the Xray configuration text: the "corvaneMeta" block, the statistics
// API, DNS servers and the routing rules that keep the server and the panel outside the tunnel.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/line_sink.h"

namespace corvane {

// The panel host kept outside the tunnel when the configuration names none (a build setting).
inline constexpr const char* kBuiltInPanelHost = CORVANE_PANEL_HOST;

// The raw entries of a bypass list, in order, in one buffer: a list of a million entries would
// otherwise be a million strings. No entry is empty or holds a double quote, so one separates them.
class BypassList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return all_.substr(at_, end_ - at_); }
    const_iterator& operator++() {
      *this = const_iterator(all_, end_ < all_.size() ? end_ + 1 : all_.size());
      return *this;
    }
    const_iterator operator++(int) {
      const const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.at_ != b.at_; }

   private:
    friend class BypassList;
    const_iterator(std::string_view all, std::size_t at) : all_(all), at_(at), end_(all.find('"', at)) {
      if (end_ == std::string_view::npos) end_ = all.size();
    }
    std::string_view all_;
    std::size_t at_ = 0;   // first character of the entry
    std::size_t end_ = 0;  // its separator, or the end of the buffer
  };
  using iterator = const_iterator;

  // `entry` is not empty and holds no double quote.
  void push_back(std::string_view entry) {
    if (count_ > 0) joined_ += '"';
    joined_ += entry;
    ++count_;
  }
  // Room for entries of `characters` in all, separators included.
  void reserve(std::size_t characters) { joined_.reserve(characters); }
  void clear() {
    joined_.clear();
    count_ = 0;
  }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::string_view back() const { return std::string_view(joined_).substr(joined_.rfind('"') + 1); }
  const_iterator begin() const { return const_iterator(joined_, count_ > 0 ? 0 : joined_.size()); }
  const_iterator end() const { return const_iterator(joined_, joined_.size()); }
  friend bool operator==(const BypassList& a, const BypassList& b) { return a.count_ == b.count_ && a.joined_ == b.joined_; }
  friend bool operator!=(const BypassList& a, const BypassList& b) { return !(a == b); }

 private:
  std::string joined_;
  std::size_t count_ = 0;
};

struct TunnelMeta {
  std::string panelHost;     // empty when absent
  BypassList bypassSubnets;  // raw text of each list entry, in order
};

// Reads the "corvaneMeta" block and removes it from `config`.
TunnelMeta ParseTunnelMeta(std::string& config);

// The rewritten configuration Xray runs with in tunnel mode. `panelHost` is the one read by
// ParseTunnelMeta (empty: the built-in one). Progress lines go to `err`, events to `log`.
std::string PrepareTunnelConfig(const std::string& panelHost, const std::string& config,
                                const text::LineSink& err = text::WriteStandardError,
                                const text::LineSink& log = text::WriteTunnelLog);

// Puts the api rule, the direct rules and the catch-all proxy rule first in the routing rules.
bool InjectRoutingRules(std::string& config, const std::string& serverAddress,
                        const std::vector<std::string>& directHosts);

// One "direct" routing rule per non-empty host ("ip" for IPv4 text, else "domain").
std::string BuildDirectRules(const std::vector<std::string>& hosts);

}  // namespace corvane
