// The credential store on the desktop: the Secret Service through libsecret.
// Calls are synchronous and may block on D-Bus: never use it on the main loop.
#pragma once

#include "corvenal/credentials.hpp"

namespace corvenal {

// Items in the default collection with the attributes service="corvenal" and
// user=<entry name>, labelled "corvenal: <entry name>".
class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& name) override;
  std::optional<std::string> write(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
};

}  // namespace corvenal
