#include "platform/heap_tuning.h"

#include <QTemporaryFile>
#include <fstream>
#include <gtest/gtest.h>
#include <numeric>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Resident KiB of the mapping that starts at the address, from /proc/self/smaps.
long residentKiB(const void* start) {
    std::ifstream smaps("/proc/self/smaps");
    std::ostringstream wanted;
    wanted << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind(wanted.str(), 0) == 0)
            inside = true;
        else if (inside && line.rfind("Rss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return -1;
}

long sum(const unsigned char* bytes, std::size_t size) {
    return std::accumulate(bytes, bytes + size, 0L);
}

// A read-only view of a file, as the program's own embedded data is mapped.
struct MappedFile {
    explicit MappedFile(const std::vector<unsigned char>& content) {
        file.open();
        file.write(reinterpret_cast<const char*>(content.data()), qint64(content.size()));
        file.flush();
        size = content.size();
        data = static_cast<const unsigned char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.handle(), 0));
    }
    ~MappedFile() { munmap(const_cast<unsigned char*>(data), size); }
    QTemporaryFile file;
    std::size_t size = 0;
    const unsigned char* data = nullptr;
};

TEST(HeapTuningTest, ReleasedReadOnlyPagesLeaveMemoryAndReadBackTheSame) {
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> content(std::size_t(16 * page));
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    const MappedFile mapped(content);
    ASSERT_NE(mapped.data, MAP_FAILED);
    const long expected = sum(content.data(), content.size());
    ASSERT_EQ(sum(mapped.data, mapped.size), expected);
    ASSERT_EQ(residentKiB(mapped.data), 16 * page / 1024);

    // Less than a page: nothing of it can go.
    releaseReadOnlyPages(mapped.data + 10, std::size_t(page) - 20);
    EXPECT_EQ(residentKiB(mapped.data), 16 * page / 1024);

    // Only whole pages inside the range go: the first and the last are partly outside it.
    releaseReadOnlyPages(mapped.data + 10, mapped.size - 20);
    EXPECT_EQ(residentKiB(mapped.data), 2 * page / 1024);

    EXPECT_EQ(sum(mapped.data, mapped.size), expected);
    EXPECT_EQ(residentKiB(mapped.data), 16 * page / 1024);
}

} // namespace
