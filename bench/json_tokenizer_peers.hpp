// simdjson as a peer of the tokenizer benchmark, kept behind a plain
// interface so that only json_tokenizer_peers.cpp is built for AVX2.
#pragma once

#include <cstdint>
#include <string_view>

namespace viro::bench {

class SimdjsonPeers {
public:
    explicit SimdjsonPeers(std::string_view json);  // copies into simdjson's padded buffer
    ~SimdjsonPeers();
    SimdjsonPeers(const SimdjsonPeers&) = delete;
    SimdjsonPeers& operator=(const SimdjsonPeers&) = delete;

    // Built in, and the processor can run the On-Demand code.
    static bool available();

    // Both return a sum over the values they visit (0 on a parse error), so
    // that no part of the walk can be left out.
    uint64_t domAndWalk();
    uint64_t onDemandWalk();

private:
    struct State;
    State* state_ = nullptr;
};

}  // namespace viro::bench
