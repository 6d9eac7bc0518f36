#include "botcore/sim/png_image.h"

#include <zlib.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace botcore::sim {
namespace {

void put_u32(std::string *out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// A chunk: its length, its type, its data, and the CRC of type and data.
void put_chunk(std::string *out, const char *type, const std::string &data) {
    put_u32(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out->append(typed);
    put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(typed.data()),
                                             static_cast<uInt>(typed.size()))));
}

}  // namespace

bool encode_png(const cv::Mat &image, std::string *png) {
    if (image.empty() || image.type() != CV_8UC3) return false;
    const int width = image.cols, height = image.rows;
    // The fastest level with run-length matching: the picture is mostly flat colour, which this
    // packs about as well as the slow levels, in a fraction of their time.
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) return false;
    // Fed a row at a time into output that grows as it fills: the picture packs to a few per
    // cent of its size, and a buffer of the worst case (a copy of every row, and deflate's bound
    // for them) would have every one of its pages faulted in, which cost more than the packing.
    // deflate gives the same bytes however its input is divided.
    std::string packed(64 * 1024, '\0');
    std::vector<uint8_t> row(1 + 3 * static_cast<size_t>(width));
    int result = Z_OK;
    for (int y = 0; y < height && result == Z_OK; ++y) {
        // Filter type 0 (none), then the row's pixels as RGB.
        row[0] = 0;
        const uint8_t *pixel = image.ptr<uint8_t>(y);
        uint8_t *out = row.data() + 1;
        for (int x = 0; x < width; ++x, pixel += 3, out += 3) {
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
        }
        stream.next_in = row.data();
        stream.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            if (stream.total_out == packed.size()) packed.resize(2 * packed.size());
            stream.next_out = reinterpret_cast<Bytef *>(&packed[stream.total_out]);
            stream.avail_out = static_cast<uInt>(packed.size() - stream.total_out);
            result = deflate(&stream, flush);
            if (result == Z_BUF_ERROR) result = Z_OK;  // nothing more until the next row
            if (result != Z_OK) break;                 // the end, or a failure
            if (flush == Z_NO_FLUSH && stream.avail_in == 0 && stream.avail_out > 0) break;
        }
    }
    const uLong packed_size = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return false;
    packed.resize(packed_size);

    std::string header;
    put_u32(&header, static_cast<uint32_t>(width));
    put_u32(&header, static_cast<uint32_t>(height));
    // 8 bits a channel, RGB, deflate, the standard filters, no interlace.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    png->assign("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return true;
}

}  // namespace botcore::sim
