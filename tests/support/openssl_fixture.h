// What OpenSSL makes for tests, as an oracle independent of this system's
// own code: certificates from the openssl tool and the session key of an
// unauthenticated peer from libcrypto's MD5.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/settings.h"

namespace test_support {

// In dir: a test CA (ca.pem, ca.key), a second unrelated CA (other.pem) and
// a server certificate for host signed by the first (srv.pem, srv.key).
// False when the openssl tool failed.
inline bool make_test_certificates(const std::string& dir, const std::string& host) {
  const auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  return sh("cd " + dir + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=vesko-test-ca 2>/dev/null") &&
         sh("cd " + dir + " && openssl req -x509" + ec + "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca 2>/dev/null") &&
         sh("cd " + dir + " && openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=" + host + " 2>/dev/null") &&
         sh("cd " + dir + " && printf 'subjectAltName=DNS:" + host + "\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem " +
            "-CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null");
}

// The session key of an unauthenticated peer with this 8-byte id: the first
// 8 bytes of MD5(id with bit 7 of byte 2 cleared, the key constant).
inline void openssl_session_key(const uint8_t id[8], uint8_t key[8]) {
  uint8_t buf[16], dig[16];
  memcpy(buf, id, 8);
  buf[2] &= 0x7F;
  memcpy(buf + 8, SETTINGS_SESSION_KEY_CONSTANT.data(), 8);
  unsigned n = 16;
  EVP_Digest(buf, 16, dig, &n, EVP_md5(), nullptr);
  memcpy(key, dig, 8);
}

}  // namespace test_support
