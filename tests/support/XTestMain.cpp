// The main() of the tests on real X servers: GoogleTest inside a QCoreApplication, which
// QProcess and QTest::qWaitFor need for their event handling.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
