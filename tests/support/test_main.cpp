#include <clocale>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // File names are converted in the current locale, as a host that sets one would have it.
    std::setlocale(LC_ALL, "C.UTF-8");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
