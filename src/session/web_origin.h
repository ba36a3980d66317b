// The origin of an http or https address read by the rules browsers use for addresses: slashes after
// the scheme may be missing or doubled, "\" counts as "/", tabs and line breaks vanish, user and
// password are dropped, an international host becomes its punycode form, an IPv4 host written short
// or in hex or octal becomes its dotted form, and whatever follows the host (path, query, fragment,
// spaces or "|" included) plays no part. The server addresses a user types go through this.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace q7::session {

// "scheme://host[:port]" with the scheme and host in lower case and the port only when it is not the
// scheme's default; none when the text is not an http or https address with a valid host and port.
std::optional<std::string> web_origin(std::string_view address);

}  // namespace q7::session
