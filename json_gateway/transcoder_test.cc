/*
 * Tests Transcoder, which takes a descriptor set and a list of served gRPC method paths and
 * produces JSON methods and HTTP routes from them. It converts JSON bodies and query strings into
 * binary requests, and binary responses back into JSON. Most tests build a Transcoder with
 * create(), look a method up with find(), and pass that JsonMethod to the conversion calls. Query
 * strings go through query_to_json() and then request_from_json(). The two randomized tests
 * compare the straight encoders, request_from_query() and request_from_plain_json(), with that
 * path: whenever a straight encoder accepts an input, both must give equal messages.
 */
#include "json_gateway/transcoder.h"

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/reflection.h"

namespace json_gateway {
namespace {

// Of these six paths only the first three get a JSON method: the tests expect the last three to be
// left out, and the kept ones to appear in the order listed here.
const std::vector<std::string> kServed = {
    "/varnu_search.VarnuSearchService/SearchLocations",
    "/varnu_search.VarnuSearchService/GetChargingStationsInBox",
    "/grpc.health.v1.Health/Check",
    "/grpc.health.v1.Health/Watch",  // server streaming: no JSON route
    "/varnu_search.VarnuSearchService/Missing",
    "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
};

// Builds a Transcoder over the compiled descriptor set for kServed; a failed create() is reported
// with its error message.
std::shared_ptr<const Transcoder> make() {
  auto made = Transcoder::create(proto::compiled_descriptor_set(), kServed);
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.value();
}

TEST(TranscoderTest, RoutesEveryServedUnaryMethodOfTheSchema) {
  const auto transcoder = make();
  std::vector<std::string> paths;
  // Collects the routed paths in the order methods() yields them, so the comparison below checks
  // order as well as membership.
  for (const JsonMethod& m : transcoder->methods()) paths.push_back(m.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{kServed[0], kServed[1], kServed[2]}));
  // The search request can be written as query parameters, so its query flag is set.
  EXPECT_TRUE(transcoder->find(kServed[0])->query);
  EXPECT_EQ(transcoder->find(kServed[1])->input->full_name(),
            "varnu_search.ChargingStationBoxRequest");
  // An unknown path gives nullptr, not an error.
  EXPECT_EQ(transcoder->find("/x"), nullptr);
  // Bytes that are not a readable descriptor set make create() fail.
  EXPECT_FALSE(Transcoder::create("\xff\xff", kServed).ok());
}

// Each JSON request, read into the message and written back: names and
// defaults come back in the canonical form.
TEST(TranscoderTest, RequestsRoundTripInTheCanonicalForm) {
  const auto transcoder = make();
  const JsonMethod& search = *transcoder->find(kServed[0]);
  const JsonMethod& box = *transcoder->find(kServed[1]);
  const JsonMethod& check = *transcoder->find(kServed[2]);
  struct Case {
    const JsonMethod* method;
    std::string in;
    std::string out;
  };
  // A worked trace from the box case: -1e-3 comes back as -0.001, the string "47" becomes the
  // number 47, and "NaN" stays a string because JSON has no NaN literal. The JSON name and the
  // original name min_latitude both end up as minLatitude.
  const Case cases[] = {
      {&search, R"({"query":"zurich","limit":3})",
       R"({"query":"zurich","limit":3})"},
      // Original names are read too, and numbers as strings; a field given
      // with its default value is carried as given.
      {&search,
       R"({"query":"a b","near_latitude":47.5,"nearRadiusM":0,"max_typos":"2"})",
       R"({"query":"a b","nearLatitude":47.5,"nearRadiusM":0,"maxTypos":2})"},
      {&search, R"({"completeLastToken":true,"rankByImportance":true})",
       R"({"completeLastToken":true,"rankByImportance":true})"},
      {&search, "{}", "{}"},
      {&box,
       R"({"minLongitude":-1e-3,"min_latitude":"47","maxLongitude":8.5,"maxLatitude":"NaN","maxResults":-1})",
       R"({"minLongitude":-0.001,"minLatitude":47,"maxLongitude":8.5,"maxLatitude":"NaN","maxResults":-1})"},
      {&check, R"({"service":"varnu_search.VarnuSearchService"})",
       R"({"service":"varnu_search.VarnuSearchService"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto binary = transcoder->request_from_json(*c.method, c.in);
    ASSERT_TRUE(binary.ok()) << binary.error().message();
    // The request type read back as JSON, through its own descriptor.
    JsonMethod as_output = *c.method;
    as_output.output = c.method->input;
    auto json = transcoder->response_to_json(as_output, binary.value());
    ASSERT_TRUE(json.ok()) << json.error().message();
    EXPECT_EQ(json.value(), c.out);
  }
}

// Every failure must begin with the fixed prefix naming the request type and, where the case gives
// a word, mention the offending field after it.
TEST(TranscoderTest, BadRequestsSayWhatIsWrong) {
  const auto transcoder = make();
  const JsonMethod& search = *transcoder->find(kServed[0]);
  const std::string prefix =
      "invalid JSON for varnu_search.SearchLocationsRequest: ";
  struct Case {
    std::string in;
    std::string contains;
  };
  // 4294967296 is 2^32, past every 32-bit value, so limit cannot hold it; the last four cases
  // break the JSON itself and are checked only for the prefix.
  const Case cases[] = {
      {R"({"query":"x","colour":"red"})", "colour"},    // unknown field
      {R"({"limit":"many"})", "limit"},                 // wrong type
      {R"({"limit":1.5})", "limit"},                    // not an integer
      {R"({"limit":4294967296})", "limit"},             // out of range
      {R"({"query":7})", "query"},                      // not a string
      {R"({"fold_accents":"maybe"})", "fold_accents"},  // not a boolean
      {R"({"fold_accents":1})", "fold_accents"},
      {R"({"query":"x")", ""},       // cut short
      {R"([1,2])", ""},              // not an object
      {"", ""},                      // empty
      {"{\"query\":\"\xff\"}", ""},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto binary = transcoder->request_from_json(search, c.in);
    ASSERT_FALSE(binary.ok());
    const std::string message = binary.error().message();
    // rfind(prefix, 0) looks only at position 0, so a result of 0 means the message starts with
    // the prefix.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // Searching from prefix.size() means the word must appear in the detail part. An empty
    // `contains` is found right at that position, so those cases check only the prefix.
    EXPECT_NE(message.find(c.contains, prefix.size()), std::string::npos)
        << message;
  }
}

// query_to_json() only reshapes parameters into a JSON object: names become proto field names,
// scalar values stay JSON strings and the word true comes out bare. Type checks are left to
// request_from_json().
TEST(TranscoderTest, QueryParametersMapOntoFields) {
  const auto transcoder = make();
  const JsonMethod& search = *transcoder->find(kServed[0]);
  struct Case {
    std::string query;
    std::string json;  // empty: an error
  };
  // First case: %C3%BC decodes to the two bytes of ü and + to a space, giving "Zürich HB"; limit=3
  // stays the string "3".
  const Case cases[] = {
      {"query=Z%C3%BCrich+HB&limit=3", R"({"query":"Zürich HB","limit":"3"})"},
      {"near_latitude=47.1&nearLongitude=-8&completeLastToken=true",
       R"({"near_latitude":"47.1","near_longitude":"-8","complete_last_token":true})"},
      {"&query=a%26b=c&", R"({"query":"a&b=c"})"},
      {"foldAccents=1", R"({"fold_accents":"1"})"},  // libprotobuf reads "1"
      {"", "{}"},
      {"colour=red", ""},
      {"query=a&query=b", ""},
      {"query=%zz", ""},
      {"query.x=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Empty pieces between & are skipped, and only the first = splits name from value, so
    // "query=a%26b=c" gives a&b=c. Repeating a singular name, a bad escape or a dotted name on a
    // scalar gives an error.
    auto json = transcoder->query_to_json(search, c.query);
    if (c.json.empty()) {
      EXPECT_FALSE(json.ok());
      continue;
    }
    ASSERT_TRUE(json.ok()) << json.error().message();
    EXPECT_EQ(json.value(), c.json);
  }
  // A refusal quotes the parameter as given and names the request type.
  EXPECT_EQ(transcoder->query_to_json(search, "colour=red").error().message(),
            "unknown query parameter \"colour\" for "
            "varnu_search.SearchLocationsRequest");
  // foldAccents=maybe passes query_to_json() as a plain string, so the bad boolean is caught only
  // when the JSON is read.
  EXPECT_FALSE(
      transcoder
          ->request_from_json(
              search,
              transcoder->query_to_json(search, "foldAccents=maybe").value())
          .ok());
}

TEST(TranscoderTest, JsonStringsAreEscapedAndValid) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  // A byte that is not valid UTF-8 is not copied through; json_string() puts a valid three-byte
  // sequence in its place, so the output stays valid.
  EXPECT_EQ(json_string("\xff"), "\"\xef\xbf\xbd\"");
  std::string out;
  // '+' decodes to a space, while %2B gives a literal '+' and %41 gives 'A'.
  EXPECT_TRUE(decode_query_component("a+b%2B%41", out));
  EXPECT_EQ(out, "a b+A");
  // An escape cut short after one hex digit fails.
  EXPECT_FALSE(decode_query_component("%4", out));
}

}  // namespace
}  // namespace json_gateway

namespace json_gateway {
namespace {

// The geography schema: nested and repeated fields, and a method whose
// request cannot be written as query parameters.
std::string geo_descriptor_set() {
  // The file path comes from a build macro; if the file cannot be opened, the expectation fails
  // and an empty string is returned.
  std::FILE* f = std::fopen(VARNU_GEO_DESCRIPTOR_SET, "rb");
  EXPECT_NE(f, nullptr);
  std::string bytes;
  char buf[4096];
  std::size_t n;
  // The null check keeps fread and fclose from being called on a file that failed to open.
  while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
    bytes.append(buf, n);
  if (f != nullptr) std::fclose(f);
  return bytes;
}

// Builds from the geography schema alone. Both methods are served, but only the nearest method
// accepts query parameters.
TEST(TranscoderTest, GeographyRoutesFromTheSchema) {
  const std::string nearest =
      "/varnu_search.VarnuGeoService/GetNearestChargingStations";
  const std::string along =
      "/varnu_search.VarnuGeoService/GetChargingStationsAlongRoute";
  auto made = Transcoder::create(geo_descriptor_set(), {nearest, along});
  ASSERT_TRUE(made.ok()) << made.error().message();
  const auto& transcoder = made.value();
  ASSERT_EQ(transcoder->methods().size(), 2u);
  EXPECT_TRUE(transcoder->find(nearest)->query);
  EXPECT_FALSE(transcoder->find(along)->query);  // repeated LatLng

  const JsonMethod& near = *transcoder->find(nearest);
  // Dotted names build nested objects, and a repeated field named twice collects an array in
  // order. Type+2 decodes to "Type 2", minPowerKw is renamed to min_power_kw, and fast_dc is kept
  // as written.
  auto json = transcoder->query_to_json(
      near,
      "point.latitude=47.3&point.longitude=8.5&filter.minPowerKw=50&"
      "filter.plugs=CCS&filter.plugs=Type+2&filter.fast_dc=true");
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(
      json.value(),
      R"({"point":{"latitude":"47.3","longitude":"8.5"},)"
      R"("filter":{"min_power_kw":"50","plugs":["CCS","Type 2"],"fast_dc":true}})");
  // Read back through the request descriptor, the numbers lose their quotes and names take their
  // JSON form, so min_power_kw prints as minPowerKw.
  auto binary = transcoder->request_from_json(near, json.value());
  ASSERT_TRUE(binary.ok()) << binary.error().message();
  JsonMethod as_output = near;
  as_output.output = near.input;
  EXPECT_EQ(
      transcoder->response_to_json(as_output, binary.value()).value(),
      R"({"point":{"latitude":47.3,"longitude":8.5},)"
      R"("filter":{"minPowerKw":50,"plugs":["CCS","Type 2"],"fastDc":true}})");
  // A message is named by its fields, not as a whole.
  EXPECT_FALSE(transcoder->query_to_json(near, "point=1").ok());
  // height is not a field of point, so the dotted name is refused like any unknown parameter.
  EXPECT_FALSE(transcoder->query_to_json(near, "point.height=1").ok());

  const JsonMethod& route = *transcoder->find(along);
  // The body path takes the repeated points, even when the second point has no longitude.
  EXPECT_TRUE(
      transcoder
          ->request_from_json(
              route,
              R"({"points":[{"latitude":1,"longitude":2},{"latitude":3}],"corridorM":500})")
          .ok());
}

// Http rules become routes of the methods served; rules that cannot be
// served are refused.
TEST(TranscoderTest, HttpRulesOfServedMethodsBecomeRoutes) {
  const std::string nearest =
      "/varnu_search.VarnuGeoService/GetNearestChargingStations";
  const std::string along =
      "/varnu_search.VarnuGeoService/GetChargingStationsAlongRoute";
  const std::string near_rule =
      "varnu_search.VarnuGeoService.GetNearestChargingStations";
  const std::string along_rule =
      "varnu_search.VarnuGeoService.GetChargingStationsAlongRoute";
  auto made = Transcoder::create(
      geo_descriptor_set(), {nearest, along},
      {{near_rule, "get", "/v1/chargers:nearest", ""},
       {along_rule, "post", "/v1/chargers:alongRoute", "*"},
       // Not served here: left out.
       {"varnu_search.VarnuGeoService.WhatIsHere", "get", "/v1/here", ""}});
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::vector<JsonRoute>& routes = made.value()->routes();
  ASSERT_EQ(routes.size(), 2u);
  // Verbs come back upper-cased, and each route points at the same JsonMethod that find() returns
  // for its gRPC path.
  EXPECT_EQ(routes[0].verb, "GET");
  EXPECT_EQ(routes[0].path, "/v1/chargers:nearest");
  EXPECT_EQ(routes[0].method, made.value()->find(nearest));
  EXPECT_EQ(routes[1].verb, "POST");
  EXPECT_EQ(routes[1].method, made.value()->find(along));

  struct Case {
    HttpRule rule;
    std::string error;
  };
  // Each case is paired with a valid GET rule for the nearest method, so a rule reusing that verb
  // and path is refused as bound twice. Selectors join names with dots, while a rule's path may
  // not equal one of the slash-separated gRPC method paths.
  const Case cases[] = {
      {{along_rule, "get", "/v1/a", ""},
       "http rule of " + along_rule +
           ": the request does not fit query parameters"},
      {{near_rule, "post", "/v1/a", ""},
       "http rule of " + near_rule +
           ": only get without a body and post with body \"*\" are served"},
      {{near_rule, "put", "/v1/a", "*"},
       "http rule of " + near_rule +
           ": only get without a body and post with body \"*\" are served"},
      {{near_rule, "get", "/v1/{name}", ""},
       "http rule of " + near_rule +
           ": path \"/v1/{name}\" is not a literal path"},
      {{near_rule, "get", "v1/a", ""},
       "http rule of " + near_rule + ": path \"v1/a\" is not a literal path"},
      {{near_rule, "get", along, ""},
       "http rule of " + near_rule + ": path " + along + " is a method's path"},
      {{near_rule, "get", "/v1/chargers:nearest", ""},
       "http rule of " + near_rule +
           ": GET /v1/chargers:nearest is bound twice"},
      {{"nomethod", "get", "/v1/a", ""},
       "http rule selector \"nomethod\" names no method"},
  };
  for (const Case& c : cases) {
    // One refused rule makes the whole create() fail; the full error message is compared.
    auto refused = Transcoder::create(
        geo_descriptor_set(), {nearest, along},
        {{near_rule, "get", "/v1/chargers:nearest", ""}, c.rule});
    ASSERT_FALSE(refused.ok()) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

// Random query strings: when the straight encoding takes one, the way
// through JSON and libprotobuf gives the same message.
TEST(TranscoderTest, QueriesEncodedStraightAsThroughJson) {
  const std::string nearest =
      "/varnu_search.VarnuGeoService/GetNearestChargingStations";
  const std::string here = "/varnu_search.VarnuGeoService/WhatIsHere";
  // WhatIsHere is served here, unlike in the earlier tests, so its request is exercised too.
  auto made = Transcoder::create(geo_descriptor_set(), {nearest, here});
  ASSERT_TRUE(made.ok()) << made.error().message();
  const auto search_transcoder = make();
  // Five methods over two transcoders cover flat, nested and repeated request fields.
  const std::vector<std::pair<const Transcoder*, const JsonMethod*>> methods = {
      {made.value().get(), made.value()->find(nearest)},
      {made.value().get(), made.value()->find(here)},
      {search_transcoder.get(), search_transcoder->find(kServed[0])},
      {search_transcoder.get(), search_transcoder->find(kServed[1])},
      {search_transcoder.get(), search_transcoder->find(kServed[2])}};
  // Values include int32 edges (2147483647 fits, while 2147483648 and -2147483649 do not), 2^64,
  // 1e999 (which overflows a double), hex and bare-dot forms, the empty value and percent escapes.
  // They are inserted raw, so the code under test does the decoding.
  const char* const kValues[] = {
      "0",          "1",          "-1",          "47.5",
      "1e3",        "1E-3",       "-0",          "007",
      "2147483647", "2147483648", "-2147483649", "18446744073709551616",
      "NaN",        "Infinity",   "true",        "false",
      "yes",        "",           "abc",         "Z%C3%BCrich",
      "%FF",        "%2B1",       ".5",          "5.",
      "0x10",       "1e999",      "8.5424",      "a+b",
      "%25"};
  // The leaf names of a message, by name and by JSON name.
  std::function<void(const google::protobuf::Descriptor*, const std::string&,
                     std::vector<std::string>&)>
      leaves = [&](const google::protobuf::Descriptor* m,
                   const std::string& prefix, std::vector<std::string>& out) {
        // Each field is listed under both its name and its JSON name. A message field recurses
        // with a dotted prefix, so nested leaves appear in every combination, such as
        // filter.min_power_kw and filter.minPowerKw. A field whose two names match is listed
        // twice.
        for (int i = 0; i < m->field_count(); ++i) {
          const auto* f = m->field(i);
          for (const std::string& name : {f->name(), f->json_name()}) {
            if (f->message_type() != nullptr) {
              leaves(f->message_type(), prefix + name + ".", out);
            } else {
              out.push_back(prefix + name);
            }
          }
        }
      };
  // A fixed seed keeps the generated queries the same on every run.
  std::mt19937 random(21);
  google::protobuf::DynamicMessageFactory factory;
  int straight = 0;
  for (const auto& [transcoder, method] : methods) {
    ASSERT_NE(method, nullptr);
    // Starting the list with "unknown" makes some queries carry a parameter that matches no field.
    std::vector<std::string> names = {"unknown"};
    leaves(method->input, "", names);
    for (int i = 0; i < 400; ++i) {
      std::string query;
      // Zero to three parameters are drawn with repetition, so empty queries and repeated names
      // both occur.
      const int count = static_cast<int>(random() % 4);
      for (int p = 0; p < count; ++p) {
        if (!query.empty()) query += '&';
        query += names[random() % names.size()] + "=" +
                 kValues[random() % std::size(kValues)];
      }
      std::string binary;
      // request_from_query() may decline an input; only accepted inputs are compared, and the JSON
      // path must then succeed too.
      if (!transcoder->request_from_query(*method, query, binary)) continue;
      ++straight;
      SCOPED_TRACE(query);
      auto json = transcoder->query_to_json(*method, query);
      ASSERT_TRUE(json.ok()) << json.error().message();
      auto through_json = transcoder->request_from_json(*method, json.value());
      ASSERT_TRUE(through_json.ok()) << through_json.error().message();
      // Both binaries are parsed into dynamic messages of the input type, so the comparison is by
      // field values, not by byte order.
      std::unique_ptr<google::protobuf::Message> a(
          factory.GetPrototype(method->input)->New());
      std::unique_ptr<google::protobuf::Message> b(a->New());
      ASSERT_TRUE(a->ParseFromString(binary));
      ASSERT_TRUE(b->ParseFromString(through_json.value()));
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*a, *b))
          << a->ShortDebugString() << " vs " << b->ShortDebugString();
    }
  }
  // Across 5 methods × 400 tries, more than 400 must be accepted, so the comparison above is not
  // vacuous.
  EXPECT_GT(straight, 400);
  // The plain forms of the calls people make are taken.
  std::string binary;
  // Typical calls must take the straight path, with mixed name styles, escapes and a value like
  // -8.5e0.
  EXPECT_TRUE(search_transcoder->request_from_query(
      *methods[2].second,
      "query=Z%C3%BCrich+HB&limit=10&completeLastToken=true&max_typos=1&"
      "nearLatitude=47.37&near_longitude=-8.5e0",
      binary));
  EXPECT_TRUE(made.value()->request_from_query(
      *methods[0].second,
      "point.latitude=47.37&point.longitude=8.54&filter.plugs=CCS&"
      "filter.plugs=Type+2&filter.minPowerKw=50&maxResults=5",
      binary));
}

// Random JSON bodies: when the straight encoding takes one, libprotobuf
// reads it to the same message.
TEST(TranscoderTest, BodiesEncodedStraightAsLibprotobufReadsThem) {
  const std::string along =
      "/varnu_search.VarnuGeoService/GetChargingStationsAlongRoute";
  const std::string nearest =
      "/varnu_search.VarnuGeoService/GetNearestChargingStations";
  auto geo = Transcoder::create(geo_descriptor_set(), {along, nearest});
  ASSERT_TRUE(geo.ok()) << geo.error().message();
  const auto search = make();
  const std::vector<std::pair<const Transcoder*, const JsonMethod*>> methods = {
      {geo.value().get(), geo.value()->find(along)},
      {geo.value().get(), geo.value()->find(nearest)},
      {search.get(), search->find(kServed[0])},
      {search.get(), search->find(kServed[1])},
      {search.get(), search->find(kServed[2])}};
  // Some values fit no field type, such as arrays, objects and null, and some are edge numbers or
  // string-wrapped numbers. Many generated bodies are therefore refused by one path or both.
  const char* const kScalars[] = {"0",
                                  "1",
                                  "-1",
                                  "47.5",
                                  "1e3",
                                  "1E-3",
                                  "-0",
                                  "-0.0",
                                  "2147483647",
                                  "2147483648",
                                  "-2147483649",
                                  "18446744073709551616",
                                  "1e999",
                                  "8.5424",
                                  "0.1",
                                  "true",
                                  "false",
                                  "null",
                                  "\"\"",
                                  "\"abc\"",
                                  "\"47\"",
                                  "\"NaN\"",
                                  "\"Z\\u00fcrich\"",
                                  "\"\\ud83d\\ude00\"",
                                  "\"\\ud800\"",
                                  "[]",
                                  "{}",
                                  "[\"a\",\"b\"]",
                                  "[1]",
                                  "[{}]",
                                  "[null]",
                                  "{\"latitude\":1}"};
  // A fixed seed keeps the generated bodies the same on every run.
  std::mt19937 random(7);
  // A random object for `message`: its fields (by either name, sometimes
  // twice or unknown), with values that fit or not.
  std::function<std::string(const google::protobuf::Descriptor*, int)> object =
      [&](const google::protobuf::Descriptor* message, int depth) {
        std::string out = "{";
        // Zero to three members are written; fields are drawn with repetition, so a field may be
        // named twice, under either name.
        const int count = static_cast<int>(random() % 4);
        for (int i = 0; i < count; ++i) {
          if (i != 0) out += ",";
          // One member in 20 is a field no message has.
          if (random() % 20 == 0) {
            out += "\"unknown\":1";
            continue;
          }
          const auto* f = message->field(
              static_cast<int>(random() % message->field_count()));
          out += "\"" + (random() % 2 ? f->name() : f->json_name()) + "\":";
          // A message field gets a nested object three times in four while depth is below 3.
          // Otherwise a scalar from kScalars is written, whether or not it matches the field.
          if (f->message_type() != nullptr && depth < 3 && random() % 4 != 0) {
            const std::string sub = object(f->message_type(), depth + 1);
            // A repeated message field gets a two-element array holding the same object twice.
            out += f->is_repeated() ? "[" + sub + "," + sub + "]" : sub;
          } else {
            out += kScalars[random() % std::size(kScalars)];
          }
        }
        // One object in 30 ends with trailing text, which neither reader should accept.
        return out + (random() % 30 == 0 ? "} x" : "}");
      };
  google::protobuf::DynamicMessageFactory factory;
  int straight = 0;
  for (const auto& [transcoder, method] : methods) {
    ASSERT_NE(method, nullptr);
    for (int i = 0; i < 600; ++i) {
      const std::string body = object(method->input, 0);
      std::string binary;
      // The straight encoder may decline a body; an accepted body must also be read by
      // request_from_json() to an equal message.
      if (!transcoder->request_from_plain_json(*method, body, binary)) continue;
      ++straight;
      SCOPED_TRACE(body);
      auto read = transcoder->request_from_json(*method, body);
      ASSERT_TRUE(read.ok()) << read.error().message();
      std::unique_ptr<google::protobuf::Message> a(
          factory.GetPrototype(method->input)->New());
      std::unique_ptr<google::protobuf::Message> b(a->New());
      ASSERT_TRUE(a->ParseFromString(binary));
      ASSERT_TRUE(b->ParseFromString(read.value()));
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*a, *b))
          << a->ShortDebugString() << " vs " << b->ShortDebugString();
    }
  }
  // Across 5 methods × 600 bodies, more than 600 must be accepted.
  EXPECT_GT(straight, 600);
  // The bodies of the calls people make are taken.
  std::string binary;
  // Typical bodies, with whitespace around and between tokens and with mixed name styles, must be
  // taken by the straight encoder. In the third check below, the 17 bytes are the 15-character
  // object, a NUL byte and an x.
  EXPECT_TRUE(search->request_from_plain_json(
      *methods[3].second,
      R"({"minLongitude":8,"minLatitude":47,"maxLongitude":9,"maxLatitude":48,"maxResults":10})",
      binary));
  EXPECT_TRUE(geo.value()->request_from_plain_json(
      *methods[0].second,
      R"( {"points": [{"latitude": 47.37, "longitude": 8.54}, {"latitude": 47.05, "longitude": 8.31}],
          "corridorM": 1000, "filter": {"plugs": ["CCS"], "fast_dc": true}} )",
      binary));
  // Regression: rapidjson took a NUL byte for the end of the body, so a body
  // that libprotobuf refuses for what follows was taken.
  EXPECT_FALSE(search->request_from_plain_json(
      *methods[4].second, std::string("{\"service\":\"x\"}\0x", 17), binary));
}

}  // namespace
}  // namespace json_gateway
