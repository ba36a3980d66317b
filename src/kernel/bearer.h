// The node's address with the token that belongs to it. Apart from the contracts (kernel/contracts.h),
// which only name it: Boost.URL's url type is a heavy header, and only the files that build, pass on
// or read a bearer need it.
#pragma once
#include <boost/url/url.hpp>

#include <string>

namespace q7::kernel {

// The node's address together with the token that belongs to it, read from one state, so an account
// switch in between cannot send one server's token to another.
struct Bearer {
  boost::urls::url node;
  std::string token;
};

}  // namespace q7::kernel
