#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// Password answers for the server's login challenges.
namespace nodewarden::db::pg {

// The answer to an MD5 challenge: "md5" + md5hex(md5hex(password + user) + salt).
std::string Md5PasswordAnswer(std::string_view password, std::string_view user, std::string_view salt);

// The client side of one SCRAM-SHA-256 exchange without channel binding.
//
// The salted password (the costly part) is remembered per password, salt and
// iteration count for the life of the process, so repeated logins of the
// same user skip the key derivation; it lives only in memory, beside the
// password it is derived from.
class ScramClient {
 public:
  // `nonce` is for tests; empty draws 18 random bytes.
  explicit ScramClient(std::string password, std::string nonce = "");

  // client-first-message: "n,,n=,r=<nonce>". Fails only without a random
  // source for the nonce.
  Expected<std::string> FirstMessage();
  // Reads server-first-message and returns client-final-message. Errors:
  // malformed messages, a nonce that does not extend ours, a bad salt or
  // iteration count, and kCanceled when `stop` (asked now and then during
  // the key derivation) returned true.
  Expected<std::string> FinalMessage(std::string_view server_first,
                                     const std::function<bool()>& stop = nullptr);
  // Checks server-final-message: the server must prove it knows the password.
  Status Verify(std::string_view server_final) const;

 private:
  std::string password_;
  std::string nonce_;
  std::string client_first_bare_;
  std::string auth_message_;
  std::string server_key_;
};

// How many key derivations ScramClient ran in this process (for tests).
uint64_t ScramDerivations();

}  // namespace nodewarden::db::pg
