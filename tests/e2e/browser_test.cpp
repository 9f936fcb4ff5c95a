// The pages as a person sees them: headless Chromium opens the landing page
// and a missing page of the web daemon on loopback. The rendered document
// holds the pages' texts, and the screenshot shows the style sheet's colours,
// which a browser applies only to a sheet served as CSS.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dbtest.hpp"
#include "support/http_client.hpp"

namespace {

using namespace qve2e;

constexpr const char* ChromiumPath = "/usr/bin/chromium";

struct Rgb {
  int R = 0, G = 0, B = 0;
  bool Near(const Rgb& o, int tol) const {
    return std::abs(R - o.R) <= tol && std::abs(G - o.G) <= tol && std::abs(B - o.B) <= tol;
  }
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.R << "," << c.G << "," << c.B << ")";
}

// An 8-bit RGB or RGBA PNG without interlacing, as Chromium writes its
// screenshots; nullopt for anything else.
class Png {
 public:
  static std::optional<Png> Decode(const std::string& file) {
    static const std::string sig("\x89PNG\r\n\x1a\n", 8);
    if (file.compare(0, sig.size(), sig) != 0) return std::nullopt;
    Png p;
    std::string idat;
    int color_type = -1;
    for (size_t at = sig.size(); at + 12 <= file.size();) {
      const uint32_t len = Be32(file, at);
      const std::string type = file.substr(at + 4, 4);
      if (at + 12 + len > file.size()) return std::nullopt;
      const std::string data = file.substr(at + 8, len);
      if (type == "IHDR") {
        if (len != 13 || data[8] != 8 || data[12] != 0) return std::nullopt;
        p.width_ = static_cast<int>(Be32(data, 0));
        p.height_ = static_cast<int>(Be32(data, 4));
        color_type = static_cast<unsigned char>(data[9]);
      } else if (type == "IDAT") {
        idat += data;
      } else if (type == "IEND") {
        break;
      }
      at += 12 + len;
    }
    if (color_type == 2) {
      p.bpp_ = 3;
    } else if (color_type == 6) {
      p.bpp_ = 4;
    } else {
      return std::nullopt;
    }
    const size_t stride = static_cast<size_t>(p.width_) * p.bpp_;
    std::vector<unsigned char> raw((stride + 1) * static_cast<size_t>(p.height_));
    uLongf raw_len = raw.size();
    if (::uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        raw_len != raw.size())
      return std::nullopt;
    p.px_.assign(stride * static_cast<size_t>(p.height_), 0);
    for (int y = 0; y < p.height_; ++y) {
      const unsigned char* in = &raw[y * (stride + 1)];
      unsigned char* out = &p.px_[y * stride];
      const unsigned char* up = y > 0 ? out - stride : nullptr;
      for (size_t i = 0; i < stride; ++i) {
        const int a = i >= p.bpp_ ? out[i - p.bpp_] : 0;
        const int b = up ? up[i] : 0;
        const int c = (up && i >= p.bpp_) ? up[i - p.bpp_] : 0;
        int pred = 0;
        switch (in[0]) {
          case 0: pred = 0; break;
          case 1: pred = a; break;
          case 2: pred = b; break;
          case 3: pred = (a + b) / 2; break;
          case 4: {
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            break;
          }
          default: return std::nullopt;
        }
        out[i] = static_cast<unsigned char>(in[1 + i] + pred);
      }
    }
    return p;
  }

  int Width() const { return width_; }
  int Height() const { return height_; }
  Rgb At(int x, int y) const {
    const unsigned char* q = &px_[(static_cast<size_t>(y) * width_ + x) * bpp_];
    return {q[0], q[1], q[2]};
  }
  int CountNear(const Rgb& c, int tol) const {
    int n = 0;
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) n += At(x, y).Near(c, tol) ? 1 : 0;
    return n;
  }

 private:
  static uint32_t Be32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
  }

  int width_ = 0, height_ = 0;
  size_t bpp_ = 0;
  std::vector<unsigned char> px_;
};

// What the browser made of one page: its serialised DOM and its screenshot.
struct Rendered {
  std::string Dom;
  std::optional<Png> Shot;
  std::string Log;  // Chromium's own output, for failure messages
};

class BrowserPages : public DaemonDB {
 protected:
  void SetUp() override {
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::access(ChromiumPath, X_OK), 0) << ChromiumPath << " missing: scripts/setup.sh installs chromium";
    listen_ = "127.0.0.1:" + std::to_string(FreePort());
    const fs::path cfg = Config("127.0.0.1:0", "web:\n  listen: \"" + listen_ + "\"\n");
    web_ = std::make_unique<Proc>(std::vector<std::string>{"web", "-c", cfg.string()}, scratch_.Path(), "web");
    ASSERT_TRUE(web_->WaitForErr("web: listening on " + listen_)) << web_->Err();
    // It logs just before binding: wait until the address takes connections.
    ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen_))) << web_->Err();
    auto css = qvtest::SendRequest(listen_, "GET", "/assets/app.css");
    ASSERT_EQ(css.Status, 200);
    EXPECT_TRUE(css.Headers["content-type"].starts_with("text/css")) << css.Headers["content-type"];
    css_ = css.Body;
    fs::create_directories(ShotsDir());
  }

  void TearDown() override {
    if (web_) {
      web_->Signal(SIGTERM);
      EXPECT_EQ(web_->Wait(), 0) << web_->Err();
    }
    DaemonDB::TearDown();
  }

  static fs::path ShotsDir() { return QV_BROWSER_SHOTS_DIR; }

  // The style sheet's colour custom property NAME (as "--bg"), read from the
  // sheet the daemon serves.
  Rgb ThemeColour(const std::string& name) const {
    std::smatch m;
    const std::regex re(name + R"(:\s*#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})\s*;)");
    if (!std::regex_search(css_, m, re)) {
      ADD_FAILURE() << "no colour " << name << " in the style sheet";
      return {};
    }
    auto hex = [&](int i) { return static_cast<int>(std::stoul(m[i].str(), nullptr, 16)); };
    return {hex(1), hex(2), hex(3)};
  }

  // Opens the page in a fresh browser profile; the screenshot and the DOM
  // stay in the build tree as NAME.png and NAME.html.
  Rendered Open(const std::string& path, const std::string& name) {
    const fs::path shot = ShotsDir() / (name + ".png");
    const fs::path dom = ShotsDir() / (name + ".html");
    const fs::path log = scratch_ / (name + ".chromium.log");
    fs::remove(shot);
    // A home of its own too, so nothing of the user's profile or caches is read or left.
    const fs::path home = scratch_ / ("home-" + name);
    fs::create_directories(home);
    const std::string cmd =
        "HOME='" + home.string() + "' XDG_CONFIG_HOME='" + home.string() + "' XDG_CACHE_HOME='" + home.string() +
        "' timeout -k 10 240 " + std::string(ChromiumPath) +
        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
        " --disable-component-update --disable-sync --no-proxy-server --hide-scrollbars"
        " --window-size=1024,768 --user-data-dir='" +
        (scratch_ / ("profile-" + name)).string() + "' --screenshot='" + shot.string() + "' --dump-dom 'http://" +
        listen_ + path + "' >'" + dom.string() + "' 2>'" + log.string() + "'";
    int status = -1;
    qvtest::Shell(cmd, &status);
    Rendered r{qvtest::Slurp(dom), std::nullopt, qvtest::Slurp(log)};
    EXPECT_EQ(status, 0) << r.Log;
    r.Shot = Png::Decode(qvtest::Slurp(shot));
    EXPECT_TRUE(r.Shot) << "no readable screenshot at " << shot << "\n" << r.Log;
    return r;
  }

  static void ExpectTexts(const Rendered& r, std::initializer_list<const char*> texts) {
    for (const char* t : texts) EXPECT_NE(r.Dom.find(t), std::string::npos) << t << "\n" << r.Dom;
  }

  std::string listen_;
  std::string css_;
  std::unique_ptr<Proc> web_;
};

TEST_F(BrowserPages, LandingPageRendersStyled) {
  const Rgb bg = ThemeColour("--bg"), panel = ThemeColour("--panel"), bad = ThemeColour("--bad");
  Rendered r = Open("/", "landing");
  ExpectTexts(r, {"<title>quorvane · quorvane</title>", "<h1>quorvane</h1>",
                  "Inbound spam control — greylisting, adaptive sender/domain lists, and a local content classifier.",
                  "<h2>Operator console</h2>", "Review queue, lists, signatures, training, audit.",
                  "<h2>Recipient portal</h2>", "Trace what happened to your mail.", "href=\"/portal\"",
                  "href=\"/ops/review\"", "anonymous", "quorvane control plane"});
  ASSERT_TRUE(r.Shot);
  const Png& s = *r.Shot;
  ASSERT_EQ(s.Width(), 1024);
  ASSERT_GE(s.Height(), 768);
  // The dark page and the top bar in the panel colour: without the sheet
  // both would be the browser's white.
  EXPECT_TRUE(s.At(s.Width() - 3, s.Height() - 3).Near(bg, 1)) << s.At(s.Width() - 3, s.Height() - 3) << " " << bg;
  EXPECT_TRUE(s.At(3, 3).Near(panel, 1)) << s.At(3, 3) << " " << panel;
  EXPECT_EQ(s.CountNear(bad, 8), 0);
}

TEST_F(BrowserPages, MissingPageRendersTheStyledErrorPage) {
  const Rgb bg = ThemeColour("--bg"), bad = ThemeColour("--bad");
  Rendered r = Open("/ops/review", "not_found");
  ExpectTexts(r, {"<title>Not found · quorvane</title>", "<h1>404 — Not found</h1>", "<p>Page not found.</p>",
                  "<a href=\"/\">Back to start</a>"});
  EXPECT_EQ(r.Dom.find("class=\"topbar\""), std::string::npos) << r.Dom;
  ASSERT_TRUE(r.Shot);
  const Png& s = *r.Shot;
  EXPECT_TRUE(s.At(3, 3).Near(bg, 1)) << s.At(3, 3) << " " << bg;
  EXPECT_TRUE(s.At(s.Width() - 3, s.Height() - 3).Near(bg, 1)) << s.At(s.Width() - 3, s.Height() - 3);
  // The heading is written in the "bad" tone.
  EXPECT_GT(s.CountNear(bad, 8), 50);
}

}  // namespace
