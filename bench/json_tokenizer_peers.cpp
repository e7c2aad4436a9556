// The simdjson peers of the tokenizer benchmark. simdjson's On-Demand API is
// compiled into its caller for the instruction set of the caller's build, so
// this file is built for AVX2 (see bench/CMakeLists.txt) and only called
// where the processor has it; the DOM parser picks its kernel at run time.
#include "json_tokenizer_peers.hpp"

#if VIRO_BENCH_HAVE_SIMDJSON
#include <simdjson.h>

namespace viro::bench {
namespace {

// Turns JSON text into a checksum in two ways, so that every value has to be read. One path parses
// the whole text into a tree and recurses over it; the other reads each value as a cursor moves
// forward, so values must be taken once and in document order. Both use the text and the parsers
// held in the instance's state, so calls on one instance must not overlap. A build without
// simdjson reports itself unavailable and returns 0 from both walks.
uint64_t walkElement(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::ARRAY: {
            uint64_t sum = 1;
            for (simdjson::dom::element child : simdjson::dom::array(e)) sum += walkElement(child);
            return sum;
        }
        case element_type::OBJECT: {
            uint64_t sum = 1;
            // A field adds its key length and its value: {"ab":true} gives 1 + 2 + 1 = 4.
            for (simdjson::dom::key_value_pair field : simdjson::dom::object(e))
                sum += field.key.size() + walkElement(field.value);
            return sum;
        }
        case element_type::STRING:
            return std::string_view(e).size();
        case element_type::INT64:
            // A negative number wraps modulo 2^64, which is well defined for unsigned sums.
            return static_cast<uint64_t>(int64_t(e));
        case element_type::UINT64:
            return uint64_t(e);
        case element_type::DOUBLE:
            // Comparing with zero reads the double without converting it, which would be undefined
            // outside the uint64_t range.
            return static_cast<uint64_t>(double(e) != 0);
        case element_type::BOOL:
            return bool(e) ? 1 : 2;
        case element_type::NULL_VALUE:
            return 3;
    }
    return 0;
}

uint64_t walkValue(simdjson::ondemand::value v) {
    using simdjson::ondemand::json_type;
    json_type type;
    // get() returns an error code, so true means failure.
    if (v.type().get(type)) return 0;
    switch (type) {
        case json_type::array: {
            uint64_t sum = 1;
            for (auto child : v.get_array()) {
                simdjson::ondemand::value inner;
                if (child.get(inner)) return 0;
                sum += walkValue(inner);
            }
            return sum;
        }
        case json_type::object: {
            uint64_t sum = 1;
            for (auto field : v.get_object()) {
                std::string_view key;
                // The key is read before the value because the cursor cannot go back; its length
                // is counted after unescaping.
                if (field.unescaped_key().get(key)) return 0;
                sum += key.size() + walkValue(field.value());
            }
            return sum;
        }
        case json_type::string: {
            std::string_view s;
            return v.get_string().get(s) ? 0 : s.size();
        }
        case json_type::number: {
            double d;
            // Integers count as 0 or 1 here too, so the two walks' sums differ: [7] gives 2 here
            // and 8 from walkElement.
            return v.get_double().get(d) ? 0 : static_cast<uint64_t>(d != 0);
        }
        case json_type::boolean: {
            bool b;
            return v.get_bool().get(b) ? 0 : (b ? 1 : 2);
        }
        case json_type::null:
            return 3;
    }
    return 0;
}

}  // namespace

struct SimdjsonPeers::State {
    // Owns a padded copy, since simdjson may read past the end of the text.
    simdjson::padded_string text;
    simdjson::dom::parser dom;
    simdjson::ondemand::parser onDemand;
    explicit State(std::string_view json) : text(json) {}
};

SimdjsonPeers::SimdjsonPeers(std::string_view json) : state_(new State(json)) {}
SimdjsonPeers::~SimdjsonPeers() { delete state_; }

bool SimdjsonPeers::available() { return __builtin_cpu_supports("avx2"); }

uint64_t SimdjsonPeers::domAndWalk() {
    simdjson::dom::element root;
    // The tree lives in the parser and is valid until its next parse.
    if (state_->dom.parse(state_->text).get(root)) return 0;
    return walkElement(root);
}

uint64_t SimdjsonPeers::onDemandWalk() {
    simdjson::ondemand::document doc;
    if (state_->onDemand.iterate(state_->text).get(doc)) return 0;
    simdjson::ondemand::value root;
    // A bare scalar at the root is an error here, so it gives 0.
    if (doc.get_value().get(root)) return 0;
    return walkValue(root);
}

}  // namespace viro::bench

#else

namespace viro::bench {
struct SimdjsonPeers::State {};
SimdjsonPeers::SimdjsonPeers(std::string_view) {}
// Nothing is allocated in this build, so state_ stays null.
SimdjsonPeers::~SimdjsonPeers() = default;
bool SimdjsonPeers::available() { return false; }
uint64_t SimdjsonPeers::domAndWalk() { return 0; }
uint64_t SimdjsonPeers::onDemandWalk() { return 0; }
}  // namespace viro::bench

#endif
