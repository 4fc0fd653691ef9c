// The built-in configuration: the embedded front end as the scheme serves it, the page policy,
// the default icon and the access table.

#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include "test_frontend.hpp"

namespace tw::shell {
namespace {

// Paths are looked up exactly as given. An unknown one gets the page with status 200 instead of a
// 404, so an address that exists only inside the front end, such as /settings/devices, still loads
// it. The last case shows that ".." is not resolved: the script's path behind it is not found and
// the page comes back.
TEST(EmbeddedFrontend, ServesFilesByPathAndThePageForAnythingElse) {
  const auto& fe = test_frontend();
  struct Case {
    const char* path;
    const char* type;
    const char* contains;
  };
  const Case cases[] = {
      {"/index.html", "text/html", "<title>Tarnwick</title>"},
      {"/assets/testpage.js", "text/javascript", "window.twCall"},
      {"/assets/testpage.css", "text/css", ".titlebar"},
      {"/", "text/html", "<title>Tarnwick</title>"},
      {"/settings/devices", "text/html", "<title>Tarnwick</title>"},
      {"/assets/missing.js", "text/html", "<title>Tarnwick</title>"},
      {"/index.html/../assets/testpage.js", "text/html", "<title>Tarnwick</title>"},
  };
  for (const auto& c : cases) {
    const auto f = serve_frontend(fe, c.path);
    EXPECT_EQ(f.status, 200) << c.path;
    EXPECT_EQ(f.content_type, c.type) << c.path;
    EXPECT_NE(f.body.find(c.contains), std::string::npos) << c.path;
  }
  // The table holds Brotli streams, not the files themselves.
  const EmbeddedFile* page = fe.find("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->brotli.find("<title>"), std::string_view::npos);
}

// With no usable page to fall back on, the answer must be 500: first the table lacks /index.html,
// then its bytes are not Brotli at all.
TEST(EmbeddedFrontend, DamagedTables) {
  const EmbeddedFile no_page[] = {{"/a.js", "x"}};
  EXPECT_EQ(serve_frontend(EmbeddedFrontend{no_page, {}, {}}, "/").status, 500);
  const EmbeddedFile broken[] = {{"/index.html", "not brotli"}};
  EXPECT_EQ(serve_frontend(EmbeddedFrontend{broken, {}, {}}, "/").status, 500);
  const auto& real = *test_frontend().find("/index.html");
  // Only the last byte is missing, so nearly all of the stream is intact. The server has to notice
  // that the stream never ended and must not send the part it could unpack.
  const EmbeddedFile cut[] = {{"/index.html", real.brotli.substr(0, real.brotli.size() - 1)}};
  EXPECT_EQ(serve_frontend(EmbeddedFrontend{cut, {}, {}}, "/").status, 500);
}

// Only the last extension of the last path segment counts: ".js.map" is JSON and not a script, and
// the dot in "/dir.d/file" belongs to the folder, which leaves the file without a type of its own.
TEST(EmbeddedFrontend, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/index-1a2b.js", "text/javascript"},
      {"/assets/index-1a2b.js.map", "application/json"},
      {"/assets/index-1a2b.css", "text/css"},
      {"/assets/inter-latin.woff2", "font/woff2"},
      {"/favicon.png", "image/png"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/noextension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AppContext, PolicyIconAndIdentity) {
  const auto ctx = build_app_context(test_frontend());
  EXPECT_EQ(ctx.config.csp.size(), 342u);
  EXPECT_EQ(ctx.package.version, (std::array<std::uint32_t, 3>{0, 9, 0}));
  const auto policy = page_policy(ctx.config, test_frontend());
  // The built-in policy, then the script bundle's digest as a script source.
  ASSERT_EQ(test_frontend().script_hashes.size(), 1u);
  const auto hash = test_frontend().script_hashes[0];
  // The length follows from the form: 8 characters for the opening quote and "sha256-", 44 for the
  // Base64 text of a 32-byte digest, and 1 for the closing quote, 53 together.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'"));
  // The whole string is compared, so a source added to or dropped from any directive fails here
  // and has to be changed in this text on purpose.
  EXPECT_EQ(policy,
            "default-src 'self'; img-src 'self' data: blob:; media-src 'self' http://twrec.localhost twrec: blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' https: wss: ipc: "
            "http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:* twrec:; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'; script-src 'self' " +
                std::string(hash));
  // The checks below dereference the icon, so the test has to stop here if there is none.
  ASSERT_TRUE(ctx.default_icon);
  EXPECT_EQ(ctx.default_icon->width, 256u);
  // Four bytes for each pixel and no padding between rows: 262,144 bytes.
  EXPECT_EQ(ctx.default_icon->rgba.size(), 256u * 256u * 4u);
  // The data begins like a PNG but breaks off within the signature; the decoder must answer with
  // no icon.
  EXPECT_FALSE(decode_png_icon("\x89PNG not really"));
}

TEST(AccessTable, LayerCommandsByGrant) {
  const auto table = default_access_table();
  // The other two callers each differ from this one in a single point, the window label or the
  // page's origin, so a refusal below shows which of the two was checked.
  const Caller main_page{PageContext::local, "main"};
  const Caller other_window{PageContext::local, "other"};
  const Caller foreign_page{PageContext::remote, "main"};
  for (const char* granted :
       {"window:is_maximized", "window:inner_size", "window:start_dragging", "window:toggle_maximize", "app:version"}) {
    EXPECT_TRUE(allows_layer_command(table, granted, main_page)) << granted;
    EXPECT_FALSE(allows_layer_command(table, granted, other_window)) << granted;
    EXPECT_FALSE(allows_layer_command(table, granted, foreign_page)) << granted;
  }
  // These are refused even to the main window's own page: a command has to be granted by name.
  // "window:is_maximized2" guards against matching by prefix, since "window:is_maximized" is
  // granted.
  for (const char* refused : {"window:minimize", "window:maximize", "window:close", "window:hide", "window:show",
                              "window:start_resize_dragging", "window:set_title", "window:set_focus", "app:exit",
                              "window:is_maximized2", "nothing:at_all"})
    EXPECT_FALSE(allows_layer_command(table, refused, main_page)) << refused;

  // Unlike the layer commands above, this application command is open to a local page in either
  // window; only the remote page is refused.
  EXPECT_TRUE(allows_app_command(table, "engine_connect", main_page));
  EXPECT_TRUE(allows_app_command(table, "engine_connect", other_window));
  EXPECT_FALSE(allows_app_command(table, "engine_connect", foreign_page));
  EXPECT_TRUE(is_layer_command("window:title"));
  EXPECT_FALSE(is_layer_command("engine_connect"));

  // The denial goes into a copy and names context and windows in the same form as a grant.
  auto denying = table;
  denying.denied["window:title"] = {CommandGrant{PageContext::local, {"main"}}};
  EXPECT_FALSE(allows_layer_command(denying, "window:title", main_page));
}

}  // namespace
}  // namespace tw::shell
