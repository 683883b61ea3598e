/*
 * Supplies a record type, with a nested point type and an enum, that the JSON tests decode, encode
 * and compare. The structs read themselves from an ObjectReader and write themselves to an
 * ObjectWriter, and the enum goes through a Coding specialisation that maps it to strings. Keys
 * must be spelled alike in both directions, or a round trip loses the field.
 */
#pragma once
// A record that uses every kind of field the stores use, for the JSON tests.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace json_test {

enum class Mode { dictation, meeting };

struct Point {
    double start = 0;
    std::optional<double> end;

    static Point decode(const base::json::ObjectReader& r) {
        return Point{.start = r.required<double>("start"), .end = r.optional<double>("end")};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("start", start);
        // An end without a value is left out of the object, not written as null.
        w.encode("end", end);
    }
    friend bool operator==(const Point&, const Point&) = default;
};

struct Sample {
    base::UUID id;
    std::string path;
    Mode mode = Mode::dictation;
    int count = 0;
    std::optional<std::string> note;
    std::vector<Point> points;
    base::Date createdAt;
    std::map<std::string, std::string> settings;

    static Sample decode(const base::json::ObjectReader& r) {
        return Sample{
            .id = r.required<base::UUID>("id"),
            .path = r.required<std::string>("path"),
            .mode = r.required<Mode>("mode"),
            .count = r.required<int>("count"),
            .note = r.optional<std::string>("note"),
            .points = r.required<std::vector<Point>>("points"),
            .createdAt = r.required<base::Date>("createdAt"),
            .settings = r.required<std::map<std::string, std::string>>("settings"),
        };
    }
    void encode(base::json::ObjectWriter& w) const {
        // The order of these calls is the key order of unsorted output, which the writer tests
        // compare literally.
        w.encode("id", id);
        w.encode("path", path);
        w.encode("mode", mode);
        w.encode("count", count);
        w.encode("note", note);
        w.encode("points", points);
        w.encode("createdAt", createdAt);
        w.encode("settings", settings);
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace json_test

template <>
struct base::json::Coding<json_test::Mode> {
    // Appears in the error text for an unknown string, "Cannot initialize Mode from invalid String
    // value notes".
    static constexpr std::string_view typeName = "Mode";
    static std::optional<json_test::Mode> fromString(std::string_view text) {
        if (text == "dictation") return json_test::Mode::dictation;
        if (text == "meeting") return json_test::Mode::meeting;
        return std::nullopt;
    }
    static std::string_view toString(json_test::Mode mode) {
        // A further enumerator needs its own branch here and in fromString.
        return mode == json_test::Mode::dictation ? "dictation" : "meeting";
    }
};
