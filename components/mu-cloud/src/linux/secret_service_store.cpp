// The credential store over the Secret Service (libsecret).

#include <libsecret/secret.h>

#include <string>

#include "mu/cloud/secrets.h"

namespace mu::cloud {
namespace {

// Static, so the pointer stays valid for the whole run. The two attribute names must match those
// passed in the calls below, and the entry with a null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.murmel.Murmel.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes over the error: the message belongs to it, so the text is copied before the error is
// freed. A null error gives the fallback text, which write needs when storing fails without one.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service failure";
  if (error) g_error_free(error);
  return text;
}

// An entry is identified by service and user together. The methods copy their views into strings
// because libsecret expects NUL-terminated text. The attributes are passed as name and value
// pairs, and the closing nullptr tells the library where they end.
class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(),
                                                nullptr);
    // The error has to be looked at first, since a null secret alone only means that there is no
    // such entry. That case is returned as an empty optional and not as a failure.
    if (error) {
      secret_password_free(secret);
      return std::unexpected(take_message(error));
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    secret_password_free(secret);  // wipes the copy before freeing it
    return out;
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override {
    const std::string s(service), u(user), value(secret);
    // The secret is passed on as a C string, which ends at the first NUL, so part of it would be
    // lost without notice.
    if (value.find('\0') != std::string::npos) return std::unexpected(std::string("the secret holds a NUL byte"));
    const std::string label = std::string(service) + " " + u;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    // Either sign of failure counts; take_message copes with a missing error.
    if (error || !ok) return std::unexpected(take_message(error));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    // The call's own result is not used, because it is also false when nothing matched. Removing
    // an entry that does not exist therefore succeeds.
    if (error) return std::unexpected(take_message(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace mu::cloud
