// The platform's credential store as the secret stores use it: generic passwords addressed by a
// service name and an account name, which can be found, added, modified and deleted, with the
// platform's own error text on failure. On macOS this is the user's default keychain; on Linux a
// file of our own stands in for it (keychain_file.h).
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace q7::session::secrets {

struct KeychainError {
  enum class Kind {
    NotFound,   // no item under that service and account
    Duplicate,  // an item is already there (add)
    Refused,    // the keychain would not take the change (locked, denied, read-only, full)
    Failed,     // the keychain could not be read or answered with anything else
  };
  Kind kind = Kind::Failed;
  std::string message;  // the platform's text, shown to the user and logged as is

  bool not_found() const { return kind == Kind::NotFound; }
  bool duplicate() const { return kind == Kind::Duplicate; }
  const std::string& what() const { return message; }
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The secret data of the item.
  virtual std::expected<std::string, KeychainError> find(std::string_view service,
                                                         std::string_view account) = 0;
  // Adds a new item; Duplicate when one is there already.
  virtual std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                                 std::string_view secret) = 0;
  // Replaces the data of an existing item; NotFound when there is none.
  virtual std::expected<void, KeychainError> modify(std::string_view service, std::string_view account,
                                                    std::string_view secret) = 0;
  // Deletes the item; NotFound when there is none.
  virtual std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;
};

// The keychain of this computer's user, made on first use (making it opens nothing).
std::shared_ptr<Keychain> platform_keychain();

}  // namespace q7::session::secrets
