/*
 * Both kinds of question funnel into one method, which completes synchronously from a queue that
 * the test fills beforehand.
 */
#pragma once

#include "app/presentation/TessellariumProtectionEditorModel.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tess::test {

// The folder dialog's stand-in: each question takes the next scripted answer, and is recorded.
struct ScriptedItemChooser final : TessellariumItemChooser {
    std::vector<std::vector<std::filesystem::path>> answers;
    std::vector<std::string> questions;
    void chooseItems(bool, Completion completion) override { answer("folders", std::move(completion)); }
    void chooseExclusionItems(Completion completion) override { answer("exclusions", std::move(completion)); }
    void answer(const std::string& question, Completion completion)
    {
        questions.push_back(question);
        // With no answers left, the question is still recorded but its completion is dropped
        // uncalled.
        if (answers.empty())
            return;
        auto next = answers.front();
        // Removed before the completion runs, so a completion that asks again gets the following
        // answer.
        answers.erase(answers.begin());
        completion(next);
    }
};

} // namespace tess::test
