// The resources in res/tm.rsrc and the module's built-in copy agree.
#include <gtest/gtest.h>

#include "rscc.h"
#include "tm.h"

namespace {

// Parses the resource source and asks the module's own loader for the same type and id pairs, byte
// for byte; null seams drop whatever another test installed, and the fixed count makes a new
// resource show up here.
TEST(TmResources, BuiltInCopyMatchesTheResourceSource) {
    RsccSource src;
    std::vector<std::string> errors;
    ASSERT_TRUE(rsccParseFile(std::string(OMAIL_SOURCE_DIR) + "/res/tm.rsrc", src, errors))
        << (errors.empty() ? "" : errors[0]);
    tmSetSeams(nullptr);
    const TmSeams* s = tmGetSeams();
    ASSERT_EQ(src.resources.size(), 6u);
    for (const RsccResource& r : src.resources) {
        std::string type(r.type.begin(), r.type.end());
        std::vector<uint8_t> builtin;
        ASSERT_EQ(s->loadResource(type.c_str(), static_cast<uint16_t>(r.id), &builtin), 0) << type << " " << r.id;
        EXPECT_EQ(builtin, r.data) << type << " " << r.id;
    }
}

}  // namespace
