// --input's reading (line_reader.h) under a small element cap and blocks
// cut anywhere: the lines handed on are exactly those of the input that fit
// the cap, in order, each too long one is reported instead, and no read is
// offered more room than the cap and one block. Each line taken goes on to
// the decoder, as in the agent.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "element_decoder.h"
#include "line_reader.h"

namespace {

struct Input {
    std::string text;
    size_t at = 0;
    const uint8_t* cuts;
    size_t cutCount, nextCut = 0;
    size_t maxElement, block;
    long stopAt;  // a read at this offset stops (a signal); -1: never
    std::vector<std::string> taken;
    std::vector<unsigned long long> numbers, tooLong;
};

long readBlock(void* context, char* buffer, size_t size) {
    Input& in = *static_cast<Input*>(context);
    if (size == 0 || size > in.maxElement + in.block) abort();
    if (in.stopAt >= 0 && in.at >= (size_t)in.stopAt) return -2;
    size_t n = 1 + in.cuts[in.nextCut++ % in.cutCount];
    if (n > size) n = size;
    if (n > in.text.size() - in.at) n = in.text.size() - in.at;
    memcpy(buffer, in.text.data() + in.at, n);
    in.at += n;
    return (long)n;
}

bool takeLine(void* context, unsigned long long number, const char* line, size_t length) {
    Input& in = *static_cast<Input*>(context);
    in.taken.emplace_back(line, length);
    in.numbers.push_back(number);
    DecodedElement d;
    char error[128];
    if (decodeElement(line, length, &d, error, sizeof error)) freeDecodedElement(&d);
    return true;
}

void lineTooLong(void* context, unsigned long long number) {
    static_cast<Input*>(context)->tooLong.push_back(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    Input in;
    in.maxElement = 1 + data[0];
    in.block = 2 + data[1] % 64;
    in.cuts = data + 2;
    in.cutCount = 2;
    in.stopAt = data[3] & 1 ? (long)(data[3] >> 1) * 4 : -1;
    for (size_t i = 4; i < size; ++i) in.text.push_back(data[i] % 16 == 0 ? '\n' : (char)data[i]);
    LineReader reader = {readBlock, takeLine, lineTooLong, &in, in.maxElement, in.block};
    unsigned long long lines = 0;
    long result = readLines(reader, &lines);
    if (result != 0 && result != -2) abort();
    // The reference: lines of what was read, each whole one in or reported.
    std::string read = in.text.substr(0, in.at);
    size_t start = 0, taken = 0, tooLong = 0;
    unsigned long long number = 0;
    while (start < read.size()) {
        size_t lf = read.find('\n', start);
        bool last = lf == std::string::npos;
        if (last && result != 0) break;  // stopped: a partial line is not handed on
        std::string line = read.substr(start, last ? std::string::npos : lf - start + 1);
        ++number;
        if (line.size() - (last ? 0 : 1) >= in.maxElement) {
            if (tooLong >= in.tooLong.size() || in.tooLong[tooLong++] != number) abort();
        } else if (taken >= in.taken.size() || in.taken[taken] != line ||
                   in.numbers[taken++] != number) {
            abort();
        }
        start = last ? read.size() : lf + 1;
    }
    if (taken != in.taken.size() || (tooLong != in.tooLong.size() && result == 0)) abort();
    return 0;
}
