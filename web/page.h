#pragma once

// The files of the JSON port: the map page (HTML, CSS, script), Leaflet from
// the system's package, and the API description, all compiled into the
// binary at build time, so the port serves them without reading any file.

#include <string>
#include <string_view>
#include <vector>

#include "json_gateway/gateway.h"

namespace web {

// The bytes of a compiled-in file by name ("index.html", "leaflet.min.js",
// "images/marker-icon.png", ...); empty for an unknown name. Generated.
std::string_view asset(std::string_view name);

// The OpenAPI 3 description of the routes of `served_paths` (gRPC method
// paths) and of their http rules; methods it does not describe are left
// out. Generated.
std::string openapi_json(const std::vector<std::string>& served_paths);

// The http rules of json_gateway/http_rules.yaml. Generated.
std::vector<json_gateway::HttpRule> http_rules();

// The origin ("https://a.tile.example") that `map_tiles`, a URL template
// with {s}, {z}, {x} and {y}, loads images from, as a Content-Security-Policy
// source: a leading "{s}." becomes "*."; empty when the template names no
// http or https origin.
std::string tile_source(std::string_view map_tiles);

// The policy of the page: scripts, styles, fetches and images from this port
// only, images also from the tile origin.
std::string content_security_policy(std::string_view map_tiles);

// Every file the port serves: "/" (the page, with `map_tiles` in its
// data-tiles attribute, or none), "/map.js", "/map.css", "/leaflet/...", and
// "/openapi.json" for `served_paths`.
std::vector<json_gateway::StaticFile> static_files(
    std::string_view map_tiles, const std::vector<std::string>& served_paths);

}  // namespace web
