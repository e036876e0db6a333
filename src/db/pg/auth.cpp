/*
 * Computes the client's answers to PostgreSQL's MD5 and SCRAM-SHA-256 password challenges. A
 * ScramClient goes through its calls in a fixed order: FirstMessage records client_first_bare_,
 * FinalMessage reads the server's challenge and records auth_message_ and server_key_, and Verify
 * checks the server's signature against those two. The slow key derivation goes through Derive,
 * whose cache is shared by the whole process under keys_mu. A ScramClient has no lock of its own,
 * so one exchange must not be driven from two threads at once.
 */
#include "db/pg/auth.hpp"

#include "common/random.hpp"
#include "common/text.hpp"
#include "db/pg/digest.hpp"
#include "db/pg/text_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>


namespace nodewarden::db::pg {

namespace {

// Gives the 32 raw bytes, not hex; the XOR in FinalMessage depends on that.
std::string Hmac(std::string_view key, std::string_view data) {
  return std::string(AsText(HmacSha256(key, data)));
}

// Fails only when the system has no random source at all.
Expected<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!SystemRandom(reinterpret_cast<uint8_t*>(out.data()), n)) {
    return Fail(Error::Io("no random source for the SCRAM nonce"));
  }
  return out;
}

// The keys a login needs from the salted password.
struct DerivedKeys {
  // Password, salt and iteration count identify a cache entry; the two keys follow from them
  // alone.
  std::string password, salt;
  int iterations = 0;
  std::string client_key, server_key;
};

std::mutex keys_mu;
std::deque<DerivedKeys>& KeyCache() {
  static auto* cache = new std::deque<DerivedKeys>();  // outlives static destruction
  return *cache;
}
std::atomic<uint64_t> derivations{0};

std::optional<DerivedKeys> Derive(const std::string& password, const std::string& salt, int iterations,
                                  const std::function<bool()>& stop) {
  {
    // Held for the search only and released before the derivation, so a slow login does not block
    // others. Two threads may then derive the same keys and both store them, which only costs a
    // cache slot.
    std::lock_guard lock(keys_mu);
    for (const auto& k : KeyCache()) {
      if (k.iterations == iterations && k.salt == salt && k.password == password) return k;
    }
  }
  auto derived = Pbkdf2HmacSha256(password, salt, static_cast<uint32_t>(iterations), stop);
  if (!derived) return std::nullopt;
  const std::string salted(AsText(*derived));
  // Cache hits returned earlier and stopped runs just above, so only completed derivations are
  // counted.
  derivations.fetch_add(1, std::memory_order_relaxed);
  DerivedKeys keys{password, salt, iterations, Hmac(salted, "Client Key"), Hmac(salted, "Server Key")};
  std::lock_guard lock(keys_mu);
  auto& cache = KeyCache();
  cache.push_front(keys);
  // New entries go to the front and the ninth pushes out the oldest. A hit does not move its
  // entry, so age counts, not use.
  if (cache.size() > 8) cache.pop_back();
  return keys;
}

// Splits "a=x,b=y,..." attribute by attribute, in order.
class Attributes {
 public:
  explicit Attributes(std::string_view text) : rest_(text) {}
  // The value of the next attribute, which must be `name`.
  Expected<std::string_view> Next(char name, std::string_view what) {
    if (rest_.size() < 2 || rest_[0] != name || rest_[1] != '=') {
      return Fail(Error::Invalid(fmt::format("malformed SCRAM message (attribute \"{}\" expected)", name)));
    }
    size_t comma = rest_.find(',');
    // With "r=abc,s=xyz" the comma is at 5, so the value is the 3 characters from 2, "abc", and
    // rest_ becomes "s=xyz". The value is a view into the caller's text.
    std::string_view value = rest_.substr(2, comma == std::string_view::npos ? std::string_view::npos : comma - 2);
    rest_.remove_prefix(comma == std::string_view::npos ? rest_.size() : comma + 1);
    if (value.empty()) return Fail(Error::Invalid(fmt::format("malformed SCRAM message (empty {})", what)));
    return value;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Goes through all bytes even after a difference, so the time taken does not tell where the
  // first one is.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string Md5PasswordAnswer(std::string_view password, std::string_view user, std::string_view salt) {
  std::string inner = Md5Hex(std::string(password) + std::string(user));
  return "md5" + Md5Hex(inner + std::string(salt));
}

ScramClient::ScramClient(std::string password, std::string nonce)
    : password_(std::move(password)), nonce_(std::move(nonce)) {}

Expected<std::string> ScramClient::FirstMessage() {
  if (nonce_.empty()) {
    // 18 bytes make 24 Base64 characters without padding, and no comma that would split the
    // attribute.
    auto random = RandomBytes(18);
    if (!random) return Fail(random.error());
    nonce_ = Base64Encode(*random);
  }
  // The user name is left empty because PostgreSQL takes it from the startup message.
  client_first_bare_ = "n=,r=" + nonce_;
  return "n,," + client_first_bare_;
}

Expected<std::string> ScramClient::FinalMessage(std::string_view server_first,
                                                const std::function<bool()>& stop) {
  Attributes attrs(server_first);
  auto nonce = attrs.Next('r', "nonce");
  if (!nonce) return Fail(nonce.error());
  // The server must add its own part to our nonce: for "abc", "abcX" passes and a plain "abc" is
  // refused.
  if (nonce->size() <= nonce_.size() || !nonce->starts_with(nonce_)) {
    return Fail(Error::Invalid("invalid SCRAM response (nonce mismatch)"));
  }
  auto salt_text = attrs.Next('s', "salt");
  if (!salt_text) return Fail(salt_text.error());
  // Before FirstMessage nonce_ may be empty, and the prefix test above then accepts any nonce;
  // this check stops that case.
  if (client_first_bare_.empty()) return Fail(Error::Invalid("malformed SCRAM message (challenge before the first message)"));
  auto salt = Base64Decode(*salt_text);
  if (!salt || salt->empty()) return Fail(Error::Invalid("malformed SCRAM message (invalid salt)"));
  auto iter_text = attrs.Next('i', "iteration count");
  if (!iter_text) return Fail(iter_text.error());
  const auto iter_count = ParseWhole<int>(*iter_text);
  if (!iter_count || *iter_count < 1) return Fail(Error::Invalid("malformed SCRAM message (invalid iteration count)"));
  const int iterations = *iter_count;
  if (!attrs.done()) return Fail(Error::Invalid("malformed SCRAM message (garbage at end of server-first-message)"));

  const auto derived = Derive(password_, *salt, iterations, stop);
  if (!derived) return Fail(Error::Canceled("key derivation stopped"));
  const DerivedKeys& keys = *derived;
  // "biws" is Base64 for "n,,", the header FirstMessage sends; the two must change together.
  const std::string without_proof = "c=biws,r=" + std::string(*nonce);
  // Both sides sign this text, so the server's message goes in exactly as received.
  auth_message_ = client_first_bare_ + "," + std::string(server_first) + "," + without_proof;
  const std::string signature = Hmac(AsText(Sha256(keys.client_key)), auth_message_);
  std::string proof = keys.client_key;
  // The server stores only the hash of client_key. It can recompute the signature from that, XOR
  // it out of the proof and check the key it gets.
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ signature[i]);
  server_key_ = keys.server_key;
  return without_proof + ",p=" + Base64Encode(proof);
}

Status ScramClient::Verify(std::string_view server_final) const {
  // Tested first, so that the server's own reason for a refusal reaches the caller.
  if (server_final.starts_with("e=")) {
    return Fail(Error::Invalid(fmt::format("error received from server in SCRAM exchange: {}", server_final.substr(2))));
  }
  // server_key_ stays empty until a FinalMessage has succeeded.
  if (server_key_.empty()) return Fail(Error::Invalid("malformed SCRAM message (final message before first)"));
  Attributes attrs(server_final);
  auto sig_text = attrs.Next('v', "server signature");
  if (!sig_text) return Fail(sig_text.error());
  auto sig = Base64Decode(*sig_text);
  if (!sig) return Fail(Error::Invalid("malformed SCRAM message (invalid server signature)"));
  if (!SameBytes(*sig, Hmac(server_key_, auth_message_))) return Fail(Error::Invalid("incorrect server signature"));
  return {};
}

uint64_t ScramDerivations() { return derivations.load(std::memory_order_relaxed); }

}  // namespace nodewarden::db::pg
