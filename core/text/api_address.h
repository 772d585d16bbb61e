#pragma once
// Where the configuration's statistics API can be asked: what the text really exposes.
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The address of the top-level "api" member: its "listen" when it has one, else the inbound
// tagged as the api's "tag" (its "listen", with 127.0.0.1 for an address that listens
// everywhere or none, and its "port"). Nothing when there is no api member or it exposes no
// address, so the caller uses its default. Keys compare without regard to ASCII case, as the
// core reads them; only members of the api object itself and of the inbound itself count.
std::optional<std::string> ApiAddressFromText(std::string_view text);

}  // namespace corvane
