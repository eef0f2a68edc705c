/*
 * Builds the static files the JSON port serves and the Content-Security-Policy of its page.
 * static_files puts the tile template, escaped by html_attribute, into the page's placeholder.
 * content_security_policy widens img-src with the origin that tile_source draws from that same
 * template.
 */
#include "web/page.h"

namespace web {

namespace {

// Replaces &, ", < and > with entities so the text stays inside a double-quoted attribute value;
// every other byte is copied unchanged.
std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string tile_source(std::string_view map_tiles) {
  std::string_view scheme;
  if (map_tiles.starts_with("https://")) {
    scheme = "https://";
  } else if (map_tiles.starts_with("http://")) {
    scheme = "http://";
  } else {
    return "";
  }
  std::string_view host = map_tiles.substr(scheme.size());
  host = host.substr(0, host.find('/'));
  std::string out(scheme);
  if (host.starts_with("{s}.")) {
    out += "*.";
    host.remove_prefix(4);
  }
  // What is left must be a plain host[:port].
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    // Any other character, such as ';' or a space that would add text to the policy, makes the
    // whole source empty.
    if (!ok) return "";
  }
  if (host.empty()) return "";
  return out + std::string(host);
}

std::string content_security_policy(std::string_view map_tiles) {
  std::string images = "'self'";
  if (const std::string source = tile_source(map_tiles); !source.empty())
    images += " " + source;
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src " +
         images +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

std::vector<json_gateway::StaticFile> static_files(
    std::string_view map_tiles, const std::vector<std::string>& served_paths) {
  const http1::HeaderFields page_fields = {
      {"Content-Security-Policy", content_security_policy(map_tiles)},
      {"Cache-Control", "no-cache"},
      {"Referrer-Policy", "no-referrer"}};
  const http1::HeaderFields cached = {{"Cache-Control", "max-age=3600"}};
  std::string html(asset("index.html"));
  const std::string_view placeholder = "@TILES@";
  // Only the first "@TILES@" is replaced; a page without one is served as compiled.
  if (const std::size_t at = html.find(placeholder); at != std::string::npos)
    html.replace(at, placeholder.size(), html_attribute(map_tiles));

  std::vector<json_gateway::StaticFile> files;
  // The page comes first, and the test reads front() as the page. Page files send the policy with
  // no-cache, Leaflet files may be cached for an hour, and the API description sends no extra
  // header fields.
  files.push_back(
      {"/", "text/html; charset=utf-8", std::move(html), page_fields});
  files.push_back({"/map.js", "text/javascript; charset=utf-8",
                   std::string(asset("map.js")), page_fields});
  files.push_back({"/map.css", "text/css; charset=utf-8",
                   std::string(asset("map.css")), page_fields});
  files.push_back({"/leaflet/leaflet.min.js", "text/javascript; charset=utf-8",
                   std::string(asset("leaflet.min.js")), cached});
  files.push_back({"/leaflet/leaflet.css", "text/css; charset=utf-8",
                   std::string(asset("leaflet.css")), cached});
  for (const char* image : {"layers.png", "layers-2x.png", "marker-icon.png",
                            "marker-icon-2x.png", "marker-shadow.png"}) {
    files.push_back({"/leaflet/images/" + std::string(image), "image/png",
                     std::string(asset("images/" + std::string(image))),
                     cached});
  }
  files.push_back(
      {"/openapi.json", "application/json", openapi_json(served_paths), {}});
  return files;
}

}  // namespace web
