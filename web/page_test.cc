/*
 * Tests tile_source and the policy built from it, and the files static_files returns: their paths
 * and bodies, the escaped tile attribute, and the OpenAPI routes.
 */
#include "web/page.h"

#include <string>

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(PageTest, TileSourcesForThePolicy) {
  struct Case {
    std::string tiles;
    std::string source;
  };
  // The last three cases give no source: a ';' in the host, a "{s}" not followed by ".", and an
  // empty template.
  const Case cases[] = {
      {"https://tile.example.org/{z}/{x}/{y}.png", "https://tile.example.org"},
      {"https://{s}.tile.example.org/{z}/{x}/{y}.png",
       "https://*.tile.example.org"},
      {"http://localhost:8080/t/{z}/{x}/{y}", "http://localhost:8080"},
      {"https://a.example;script-src */{z}/{x}/{y}", ""},
      {"https://{s}x.example/{z}/{x}/{y}", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tiles);
    EXPECT_EQ(tile_source(c.tiles), c.source);
  }
  EXPECT_EQ(content_security_policy(""),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src "
            "'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  EXPECT_NE(content_security_policy("https://t.example/{z}/{x}/{y}")
                .find("img-src 'self' https://t.example;"),
            std::string::npos);
}

TEST(PageTest, FilesOfThePort) {
  const std::vector<std::string> served = {
      "/varnu_search.VarnuSearchService/SearchLocations"};
  // The template holds & and " to check that the data-tiles attribute escapes both.
  const auto files =
      static_files("https://t.example/{z}/{x}/{y}?a=1&b=\"", served);
  auto find = [&](const std::string& path) -> const json_gateway::StaticFile* {
    for (const auto& f : files)
      if (f.path == path) return &f;
    return nullptr;
  };
  for (const char* path :
       {"/", "/map.js", "/map.css", "/leaflet/leaflet.min.js",
        "/leaflet/leaflet.css", "/leaflet/images/marker-icon.png",
        "/openapi.json"}) {
    SCOPED_TRACE(path);
    ASSERT_NE(find(path), nullptr);
    EXPECT_FALSE(find(path)->body.empty());
  }
  const std::string& html = find("/")->body;
  EXPECT_NE(
      html.find(
          "data-tiles=\"https://t.example/{z}/{x}/{y}?a=1&amp;b=&quot;\""),
      std::string::npos);
  // No inline script: every script element loads a file of this port.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // With no tiles the attribute is empty, and the page names no http origin at all.
  const std::string plain = static_files("", served).front().body;
  EXPECT_NE(plain.find("data-tiles=\"\""), std::string::npos);
  EXPECT_EQ(plain.find("http"), std::string::npos) << "no other host";

  // The description names the served routes only.
  const std::string& api = find("/openapi.json")->body;
  // The description must begin with the OpenAPI version field; rfind at position 0 tests only the
  // prefix.
  EXPECT_EQ(api.rfind("{\"openapi\":\"3.0.3\"", 0), 0u);
  EXPECT_NE(api.find("\"/varnu_search.VarnuSearchService/SearchLocations\":{"
                     "\"get\":"),
            std::string::npos);
  // A route that is not in `served` must be left out.
  EXPECT_EQ(api.find("\"/varnu_search.VarnuSearchService/"
                     "GetChargingStationsInBox\""),
            std::string::npos);
  // The docKey field is described as a string with format uint64.
  EXPECT_NE(api.find("\"docKey\":{\"type\":\"string\",\"format\":\"uint64\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace web
