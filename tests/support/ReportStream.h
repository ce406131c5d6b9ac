// A stream buffer that writes to a FILE, or nowhere, and allocates nothing: the model
// checks hand it to Relacy for its report, which is written while Relacy's own new and
// delete are in force.
#pragma once

#include <cstdio>
#include <streambuf>

namespace zoraudio::test {

class FileStreamBuf : public std::streambuf {
  public:
    // Writes to `file`; null: nowhere.
    explicit FileStreamBuf(FILE* file) : mFile(file) {}

  protected:
    int_type overflow(int_type c) override {
        if (mFile != nullptr && !traits_type::eq_int_type(c, traits_type::eof())) {
            std::fputc(c, mFile);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        if (mFile != nullptr) {
            std::fwrite(text, 1, static_cast<size_t>(count), mFile);
        }
        return count;
    }

  private:
    FILE* mFile;
};

}  // namespace zoraudio::test
