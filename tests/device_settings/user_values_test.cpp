/*
 * Tests DeviceSettings::applyUserValues, which writes the user's setting values, keyed by a
 * setting name with a stage id suffix, into the matching stages of a DeviceAgentSettings_t and
 * returns whether anything changed. It also tests the helpers beside it: Utils::safeStoi,
 * allClassesValue, nmsPatchBody, customPipelineBody and classifyActiveSetting. Pipeline builds a
 * three-level chain s1, s1m2, s1m2m3: the root has a model with two classes and an external
 * postprocessor that adds "bag", the child runs Illegal Dumping and the grandchild runs
 * LoiteringDetection. Each test can therefore check that a value reaches the right depth and no
 * other.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "corvane/external/vekai_external_processors.h"
#include "device_settings.h"

namespace {

using DeviceSettings::applyUserValues;
using DeviceSettings::Values;

// The root stage holds a raw pointer to bags, so the settings must not outlive this Pipeline or be
// used after it has been moved.
struct Pipeline {
    vekai::ExternalPostprocessor_t bags;
    DeviceAgentSettings_t settings;

    Pipeline() {
        bags.name = "Bags";
        bags.objects = {{"bag", "Bag"}};
        pipeline_stage_parameters_t root;
        root.stageId = "s1";
        root.model = std::make_shared<ModelDetails_t>();
        root.model->id = "m1";
        root.model->boxesClassNames = {"person", "car"};
        root.nms = 0.5f;
        root.externalPostprocessor = &bags;
        pipeline_stage_parameters_t child;
        child.stageId = "s1m2";
        child.chainMethod = 2;
        child.postprocessor = "Illegal Dumping";
        pipeline_stage_parameters_t grandChild;
        grandChild.stageId = "s1m2m3";
        grandChild.postprocessor = "LoiteringDetection";
        child.children.push_back(grandChild);
        root.children.push_back(child);
        settings.stages.push_back(root);
    }

    // These accessors index fixed positions and are valid only while the tree keeps the shape that
    // the constructor built.
    pipeline_stage_parameters_t& root() { return settings.stages[0]; }
    pipeline_stage_parameters_t& child() { return settings.stages[0].children[0]; }
    pipeline_stage_parameters_t& grandChild() { return settings.stages[0].children[0].children[0]; }
};

// For example, figure("[[0,1]]") gives {"figure":{"points":[[0,1]]}}, the shape that crop, mask
// and line values take.
std::string figure(const std::string& points) {
    return R"({"figure":{"points":)" + points + "}}";
}

// A sensitivity percent p becomes nms 1 - p/100, so 42 gives 0.58, 1 gives 0.99 and 100 gives 0.
// "42.7" reads as 42, and "abc" gives 0.58 as well. A second call with the same value returns
// false, and an empty map leaves the cloud's 0.5 untouched. The last two checks place the float
// tolerance above 5e-7 and below 1e-5.
TEST(UserValues, SensitivityPercentBecomesNmsAndOnlyRealChangesCount) {
    const struct {
        std::string value;
        float nms;
    } cases[] = {{"42", 0.58f}, {"100", 0.0f}, {"abc", 0.58f}, {"42.7", 0.58f}, {"1", 0.99f}};
    for (const auto& c : cases) {
        Pipeline pipeline;
        EXPECT_TRUE(applyUserValues(pipeline.settings, {{"model_nms_s1", c.value}})) << c.value;
        EXPECT_FLOAT_EQ(pipeline.root().nms, c.nms) << c.value;
        EXPECT_FALSE(applyUserValues(pipeline.settings, {{"model_nms_s1", c.value}})) << "same again";
    }
    Pipeline untouched;
    EXPECT_FALSE(applyUserValues(untouched.settings, {}));
    EXPECT_FLOAT_EQ(untouched.root().nms, 0.5f) << "the cloud value stays without a user value";
    EXPECT_TRUE(vekai_float_nearly_equal(0.5f, 0.5000005f));
    EXPECT_FALSE(vekai_float_nearly_equal(0.5f, 0.50001f));
}

// Leading spaces, a sign and trailing junk are read the way std::stoi reads them. No digits at
// all, or a number outside int, give the fallback 9.
TEST(UserValues, SafeStoiReadsLikeStoiAndFallsBack) {
    const std::pair<std::string, int> cases[] = {{"  -12xyz", -12}, {"+7", 7}, {"42.7", 42},
                                                 {"abc", 9},        {"", 9},   {"99999999999", 9}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Utils::safeStoi(text, 9), expected) << text;
}

// Each case first sets active to the opposite of the expected result, so it shows that the value
// is written. Only the exact text "true" activates the device, and a missing switch deactivates
// it.
TEST(UserValues, DeviceIsActiveOnlyWhenTheSwitchSaysTrue) {
    const std::pair<Values, bool> cases[] = {
        {{{"deviceActiveSwitch", "true"}}, true},
        {{{"deviceActiveSwitch", "false"}}, false},
        {{{"deviceActiveSwitch", "True"}}, false},
        {{}, false},
    };
    for (const auto& [values, active] : cases) {
        Pipeline pipeline;
        pipeline.settings.active = !active;
        applyUserValues(pipeline.settings, values);
        EXPECT_EQ(pipeline.settings.active, active);
    }
}

// Two points become {min x, min y, max x, max y}, clamped to 0..1. For example, (0.8,0.9) and
// (0.1,-0.2) give 0.1, 0 (from -0.2), 0.8 and 0.9. A second point lacking y gives {0.2, 0.3, 1,
// 1}, a non-number coordinate reads as 0 and 2 clamps to 1. Three points, text that is not JSON,
// or no points reset the crop to the full frame.
TEST(UserValues, CropIsClampedOrderedAndResetByBadShapes) {
    using Crop = std::array<float, 4>;
    const std::pair<std::string, Crop> cases[] = {
        {figure("[[0.8,0.9],[0.1,-0.2]]"), {0.1f, 0.0f, 0.8f, 0.9f}},
        {figure("[[0,1],[1,0]]"), {0, 0, 1, 1}},
        {figure("[[0.2,0.3],[0.4]]"), {0.2f, 0.3f, 1, 1}},
        {figure("[[0.2,0.3],[0.4,0.5],[0.6,0.7]]"), {0, 0, 1, 1}},
        {"not json", {0, 0, 1, 1}},
        {R"({"figure":{}})", {0, 0, 1, 1}},
        {figure(R"([["a",0.3],[0.5,2]])"), {0, 0.3f, 0.5f, 1}},
    };
    for (const auto& [value, crop] : cases) {
        Pipeline pipeline;
        // The crop starts away from the full frame, so each case shows that it is overwritten, not
        // left as it was.
        pipeline.root().crop = {0.3f, 0.3f, 0.4f, 0.4f};
        applyUserValues(pipeline.settings, {{"cropBox_s1", value}});
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(pipeline.root().crop[i], crop[i]) << value << " coordinate " << i;
    }
}

// A JSON array marks every model class as listed or not and adds unknown listed names such as dog
// as true. Any other value drops the model classes. A missing value turns them all on, and an
// empty array turns them all off. The external class bag stays true in every case.
TEST(UserValues, ShownClassesFollowTheListAndKeepExternalClasses) {
    const struct {
        std::optional<std::string> value;
        std::map<std::string, bool> classes;
    } cases[] = {
        {R"(["person"])", {{"person", true}, {"car", false}, {"bag", true}}},
        {R"(["dog"])", {{"person", false}, {"car", false}, {"dog", true}, {"bag", true}}},
        {R"({"person":true})", {{"bag", true}}},
        {"[oops", {{"bag", true}}},
        {std::nullopt, {{"person", true}, {"car", true}, {"bag", true}}},
        {"[]", {{"person", false}, {"car", false}, {"bag", true}}},
    };
    for (const auto& c : cases) {
        Pipeline pipeline;
        Values values;
        if (c.value)
            values["visualise_classes_s1"] = *c.value;
        applyUserValues(pipeline.settings, values);
        EXPECT_EQ(pipeline.root().activeClasses, c.classes) << c.value.value_or("absent");
    }
}

// Two siblings running the same model under one parent carry the same stage id; the values under
// that id belong to both.
TEST(UserValues, SiblingsSharingAStageIdBothTakeItsValues) {
    // The same values reach both siblings: nms 30 becomes 0.7, the crop right edge becomes 0.6,
    // and each gets one mask.
    Pipeline pipeline;
    pipeline_stage_parameters_t sibling;
    sibling.model = std::make_shared<ModelDetails_t>();
    sibling.model->id = "m2";
    sibling.model->boxesClassNames = {"person", "car"};
    sibling.stageId = "s1m2";
    sibling.nms = 0.5f;
    pipeline.root().children = {sibling, sibling};

    EXPECT_TRUE(
        applyUserValues(pipeline.settings, {{"visualise_classes_s1m2", R"(["car"])"},
                                            {"model_nms_s1m2", "30"},
                                            {"cropBox_s1m2", figure("[[0.1,0.2],[0.6,0.7]]")},
                                            {"maskType_1_s1m2", "exclusive"},
                                            {"polygon1.figure_s1m2", figure("[[0,0],[1,0],[1,1]]")}}));
    for (const auto& node : pipeline.root().children) {
        EXPECT_EQ(node.activeClasses, (std::map<std::string, bool>{{"person", false}, {"car", true}}));
        EXPECT_FLOAT_EQ(node.nms, 0.7f);
        EXPECT_FLOAT_EQ(node.crop[2], 0.6f);
        EXPECT_EQ(node.masks.size(), 1u);
    }
}

// Masks are numbered from 1 and read until the first missing maskType_n, so mask 3 is skipped
// because mask 2 has no type. A polygon keeps only its two-coordinate points, which is why [7] is
// dropped. exclusive gives type 1.
TEST(UserValues, MasksAreReadInOrderUntilTheFirstMissingType) {
    const std::string square = figure("[[0,0],[1,0],[1,1],[7]]");
    Pipeline pipeline;
    applyUserValues(pipeline.settings, {{"maskType_1_s1", "exclusive"},
                                        {"polygon1.figure_s1", square},
                                        {"maskType_3_s1", "inclusive"},
                                        {"polygon3.figure_s1", square}});
    ASSERT_EQ(pipeline.root().masks.size(), 1u);
    EXPECT_EQ(pipeline.root().masks[0].maskType, 1);
    EXPECT_EQ(pipeline.root().masks[0].polygon, (std::vector<float>{0, 0, 1, 0, 1, 1}));

    // The second call replaces the masks instead of adding to them. Mask 1 has no polygon and mask
    // 3's polygon is broken, so only mask 2 survives, and inclusive gives type 0.
    applyUserValues(pipeline.settings, {{"maskType_1_s1", "Exclusive"},
                                        {"maskType_2_s1", "inclusive"},
                                        {"polygon2.figure_s1", square},
                                        {"maskType_3_s1", "exclusive"},
                                        {"polygon3.figure_s1", "{broken"}});
    ASSERT_EQ(pipeline.root().masks.size(), 1u) << "no polygon for 1, a broken one for 3";
    EXPECT_EQ(pipeline.root().masks[0].maskType, 0);
}

// The first two points are flattened with no clamping, and a third is ignored. A missing y, or a
// point that is not an array, gives 0. Fewer than two points, an object without a figure, or text
// that is not JSON clear the preset line to nullopt.
TEST(UserValues, CrossingLineTakesTheFirstTwoPoints) {
    const std::pair<std::string, std::optional<std::array<float, 4>>> cases[] = {
        {figure("[[0.1,0.2],[1.5,-0.5],[9,9]]"), std::array<float, 4>{0.1f, 0.2f, 1.5f, -0.5f}},
        {figure("[[0.1],5]"), std::array<float, 4>{0.1f, 0, 0, 0}},
        {figure("[[0.1,0.2]]"), std::nullopt},
        {"{}", std::nullopt},
        {"nope", std::nullopt},
    };
    for (const auto& [value, line] : cases) {
        Pipeline pipeline;
        pipeline.root().crossingLine = std::array<float, 4>{1, 1, 1, 1};
        applyUserValues(pipeline.settings, {{"lineCrossingLine_s1", value}});
        EXPECT_EQ(pipeline.root().crossingLine, line) << value;
    }
}

// Event settings exist only on stages that run their postprocessor: the root's preset loiter
// settings are cleared. The defaults are 30 s and person for loitering, and 60 s (stored in
// microseconds, 60,000,000) and object for dumping.
TEST(UserValues, EventSettingsOnlyForTheirPostprocessors) {
    Pipeline pipeline;
    pipeline.root().loiterSettings = LoiterDetectionSettings_t{true, 5, "x"};
    applyUserValues(pipeline.settings, {});
    EXPECT_FALSE(pipeline.root().loiterSettings.has_value());
    ASSERT_TRUE(pipeline.grandChild().loiterSettings.has_value());
    EXPECT_EQ(pipeline.grandChild().loiterSettings->timeThresholdSeconds, 30);
    EXPECT_EQ(pipeline.grandChild().loiterSettings->objectClass, "person");
    ASSERT_TRUE(pipeline.child().dumpingSettings.has_value());
    EXPECT_EQ(pipeline.child().dumpingSettings->timeThresholdUs, 60000000);
    EXPECT_EQ(pipeline.child().dumpingSettings->objectType, "object");
    EXPECT_FALSE(pipeline.child().loiterSettings.has_value());

    // 15 seconds becomes 15,000,000 microseconds, while the distance threshold of 0.1 and the IoU
    // threshold of 0.75 keep their fixed values.
    applyUserValues(pipeline.settings, {{"dumpingDetectionTimeThreshold_s1m2", "15"},
                                        {"dumpingDetectionObjectType_s1m2", "bag"},
                                        {"loiterDetectionTimeThreshold_s1m2m3", "7"},
                                        {"loiterDetectionObjectClass_s1m2m3", "car"}});
    EXPECT_EQ(pipeline.child().dumpingSettings->timeThresholdUs, 15000000);
    EXPECT_EQ(pipeline.child().dumpingSettings->objectType, "bag");
    EXPECT_DOUBLE_EQ(pipeline.child().dumpingSettings->distanceThreshold, 0.1);
    EXPECT_DOUBLE_EQ(pipeline.child().dumpingSettings->iouThreshold, 0.75);
    EXPECT_EQ(pipeline.grandChild().loiterSettings->timeThresholdSeconds, 7);
    EXPECT_EQ(pipeline.grandChild().loiterSettings->objectClass, "car");
}

// <stage>_postprocessor_setting_<key> merges into that stage's map, overriding threshold and
// keeping the cloud's fromCloud key. The preprocessor prefix fills the preprocessor map, and s1m2
// values reach only the child.
TEST(UserValues, ProcessorSettingsGoToTheirStageOnly) {
    Pipeline pipeline;
    pipeline.root().postprocessorSettings = {{"fromCloud", "1"}, {"threshold", "0.1"}};
    applyUserValues(pipeline.settings, {{"s1_postprocessor_setting_threshold", "0.9"},
                                        {"s1_preprocessor_setting_size", "640"},
                                        {"s1m2_postprocessor_setting_threshold", "0.2"}});
    EXPECT_EQ(pipeline.root().postprocessorSettings,
              (std::map<std::string, std::string>{{"fromCloud", "1"}, {"threshold", "0.9"}}));
    EXPECT_EQ(pipeline.root().preprocessorSettings, (std::map<std::string, std::string>{{"size", "640"}}));
    EXPECT_EQ(pipeline.child().postprocessorSettings,
              (std::map<std::string, std::string>{{"threshold", "0.2"}}));
}

// The model's classes come first, without duplicates and in their first order, followed by the
// external classes. The child has no model or external processor here, so its list is "[]".
TEST(UserValues, SelectAllListsModelThenExternalClassesOnce) {
    Pipeline pipeline;
    pipeline.root().model->boxesClassNames = {"person", "car", "person"};
    EXPECT_EQ(DeviceSettings::allClassesValue(pipeline.root()), R"(["person","car","bag"])");
    EXPECT_EQ(DeviceSettings::allClassesValue(pipeline.child()), "[]");
}

// Stage s1 meets the entry whose modelUUID is s1, and s1m2 and s1m2m3 meet m2 and m3 down its
// chains, each taking its stage's nms. Entries off that path, such as other and the one without an
// id, keep their values. selectedPipeline is left out of the body, while unrelated members such as
// x stay.
TEST(UserValues, NmsPatchRewritesEveryKnownNodeDownTheChains) {
    Pipeline pipeline;
    pipeline.root().nms = 0.25f;
    pipeline.child().nms = 0.5f;
    pipeline.grandChild().nms = 0.75f;
    const std::string stored =
        R"({"parameters":{"vekAI":{"selectedPipeline":"p","pipelines":[)"
        R"({"modelUUID":"s1","modelNMS":0.1,"x":1,"chains":[{"modelUUID":"m2","modelNMS":0.2,)"
        R"("chains":[{"modelUUID":"m3","modelNMS":0.3}]}]},)"
        R"({"modelUUID":"other","modelNMS":0.9},{"noId":true,"chains":[{"modelUUID":"m2"}]}]}}})";
    const auto body = DeviceSettings::nmsPatchBody(stored, pipeline.settings.stages);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body,
              R"({"parameters":{"vekAI":{"pipelines":[)"
              R"({"modelUUID":"s1","x":1,"modelNMS":0.25,"chains":[{"modelUUID":"m2","modelNMS":0.5,)"
              R"("chains":[{"modelUUID":"m3","modelNMS":0.75}]}]},)"
              R"({"modelUUID":"other","modelNMS":0.9},{"noId":true,"chains":[{"modelUUID":"m2"}]}]}}})");
}

// An empty or unparsable text, a vekAI object without pipelines, or parameters that are not an
// object all yield nullopt, so no patch is sent.
TEST(UserValues, NmsPatchIsWithheldWithoutAStoredPipelineList) {
    Pipeline pipeline;
    for (const char* stored : {"", "not json", R"({"parameters":{"vekAI":{}}})", R"({"parameters":[]})"})
        EXPECT_FALSE(DeviceSettings::nmsPatchBody(stored, pipeline.settings.stages).has_value()) << stored;
}

TEST(UserValues, CustomPipelineBodyClearsTheChoice) {
    EXPECT_EQ(DeviceSettings::customPipelineBody(), R"({"parameters":{"vekAI":{"selectedPipeline":null}}})");
}

// A known prefix followed by an underscore takes the rest of the name as its argument, which may
// be empty, as with libraryChoice_. A name without the underscore suffix, or any unknown name, is
// Other with an empty argument.
TEST(UserValues, ActiveSettingNamesMapToTheirTargets) {
    using Kind = DeviceSettings::ActiveSetting::Kind;
    const struct {
        const char* name;
        Kind kind;
        const char* argument;
    } cases[] = {
        {"selectAllButton_s1m2", Kind::SelectAll, "s1m2"},
        {"deSelectAllButton_s1", Kind::DeselectAll, "s1"},
        {"manageDevice", Kind::ManageDevice, ""},
        {"reselectRuntimeButton", Kind::ReselectRuntime, ""},
        {"cancelRuntimeDownloadButton", Kind::CancelRuntimeDownload, ""},
        {"libraryChoice_cuda", Kind::LibraryChoice, "cuda"},
        {"libraryChoice_", Kind::LibraryChoice, ""},
        {"triggerReferenceRunButton_s1", Kind::ReferenceRun, "s1"},
        {"resetSingleDeviceButton", Kind::ResetSingleDevice, ""},
        {"resetAllDevicesButton", Kind::ResetAllDevices, ""},
        {"clearCacheButton", Kind::ClearCache, ""},
        {"modelDownloadRetryButton", Kind::ModelDownloadRetry, ""},
        {"selectAllButton", Kind::Other, ""},
        {"model_nms_s1", Kind::Other, ""},
    };
    for (const auto& c : cases) {
        const auto setting = DeviceSettings::classifyActiveSetting(c.name);
        EXPECT_EQ(setting.kind, c.kind) << c.name;
        EXPECT_EQ(setting.argument, c.argument) << c.name;
    }
}

}  // namespace
