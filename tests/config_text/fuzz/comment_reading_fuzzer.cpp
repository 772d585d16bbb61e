// Comments on arbitrary text: the reading keeps every position, turns only comment bytes into
// spaces, finds no comment in what it gives, and every search answers for the text as it does
// for that reading.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/proxy/proxy_config_text.h"
#include "core/text/comments.h"
#include "core/tunnel/endpoint_discovery.h"
#include "core/tunnel/tunnel_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const corvane::text::CommentFree reading(text);
  const std::string read(reading.text());
  if (read.size() != text.size()) std::abort();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (read[i] != text[i] && (read[i] != ' ' || text[i] == '\n')) std::abort();
  }
  const corvane::text::CommentFree again(read);
  if (again.HadComments() || again.text() != read) std::abort();
  if (reading.HadComments() != (read != text)) std::abort();

  const auto quiet = [](const std::string&) {};
  if (corvane::FindServerAddress(text, quiet) != corvane::FindServerAddress(read, quiet)) std::abort();
  if (corvane::FindSocksPort(text, quiet) != corvane::FindSocksPort(read, quiet)) std::abort();
  if (corvane::SocksPortOf(text) != corvane::SocksPortOf(read)) std::abort();
  std::string config = text;
  std::string blanked = read;
  const corvane::TunnelMeta meta = corvane::ParseTunnelMeta(config);
  const corvane::TunnelMeta plain = corvane::ParseTunnelMeta(blanked);
  if (meta.panelHost != plain.panelHost || meta.bypassSubnets != plain.bypassSubnets) std::abort();
  return 0;
}
