#pragma once
// A recipient's way into the portal as a person takes it: the sign-in link
// read from the mail a sink received, opened to get the session cookie.

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "support/http_client.hpp"

namespace qve2e {

// The path and query of the last sign-in link in a mail text ("" when none):
// the link names the portal's public host, the test asks its own listener.
inline std::string SignInPath(const std::string& mail) {
  static const std::regex link("https://[^/\\s]+(/api/recipient/magic-link/consume\\?token=[A-Za-z0-9_-]{43})");
  std::string last;
  for (std::sregex_iterator it(mail.begin(), mail.end(), link), end; it != end; ++it) last = (*it)[1];
  return last;
}

// Waits until mail() holds a sign-in link for the address, then returns its path.
inline std::string AwaitSignInPath(const std::function<std::string()>& mail, const std::string& address) {
  for (int i = 0; i < 250; ++i) {
    std::string text = mail();
    if (text.find("To: " + address) != std::string::npos) {
      std::string path = SignInPath(text);
      if (!path.empty()) return path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return "";
}

// "Cookie: quorvane_session=..." from a consumption answer ("" when it set none).
inline std::string SessionCookieHeader(const qvtest::RawResponse& r) {
  auto it = r.Headers.find("set-cookie");
  if (it == r.Headers.end() || !it->second.starts_with("quorvane_session=")) return "";
  return "Cookie: " + it->second.substr(0, it->second.find(';')) + "\r\n";
}

}  // namespace qve2e
