// SPDX-License-Identifier: MIT
// The start-up store: a torn tail is cut back without a word but one line;
// damage before the last record keeps the file whole, loads what is sound,
// says so once and how to mend it, and every later command goes on with what
// loaded without writing.
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "kvo/record_format.h"
#include "kvo/store.h"
#include "setup/catalogue.h"
#include "setup/config.h"
#include "ui/app_shell.h"
#include "ui/message_box.h"
#include "ui_test_support.h"

namespace {

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::string configPath_;
  ui::ExitHandler previousExit_;
  std::vector<std::int64_t> starts_;  // where each of the five setups' records starts

  void storeFiveSetups() {
    for (int i = 1; i <= 5; ++i) {
      starts_.push_back(static_cast<std::int64_t>(
          std::filesystem::exists(configPath_) ? std::filesystem::file_size(configPath_) : 0));
      core::Transfer tr;
      tr.TrID = "setup" + std::to_string(i);
      tr.Name = "Setup " + std::to_string(i);
      QVERIFY(core::storeTransfer(configPath_, tr).isOk());
    }
  }
  void flipBit(std::int64_t offset, int bit) {
    std::string b = readBytes(configPath_);
    b.at(static_cast<std::size_t>(offset)) ^= static_cast<char>(1 << bit);
    std::ofstream(configPath_, std::ios::binary | std::ios::trunc) << b;
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(ui_test::useConfigHome(*dir_, configPath_));
    previousExit_ = ui_test::throwOnExit();
    starts_.clear();
  }
  void cleanup() {
    ui::setExitHandler(std::move(previousExit_));
    dir_.reset();
  }

  // One flipped bit in the second of five records: four setups stay listed,
  // the file stays as it was for the store tool to mend, and nothing is
  // written over the damage.
  void damageBeforeTheLastRecordIsSaidOnceAndNotCut() {
    storeFiveSetups();
    flipBit(starts_[1] + kvo::record::kKeyLenOffset, 6);
    const std::string before = readBytes(configPath_);

    ui::ScriptedBoxes boxes;
    std::unique_ptr<kvo::Store> store = ui::openStartupStore(configPath_);
    QVERIFY(store != nullptr);
    QCOMPARE(boxes.boxes().size(), std::size_t(1));
    const ui::BoxRequest& box = boxes.boxes()[0];
    QCOMPARE(box.title, QString("Damaged Data File"));
    QVERIFY(box.icon == ui::BoxIcon::Warning);
    const QString path = QString::fromStdString(configPath_);
    QVERIFY2(box.text.contains("quorbelix-kv \"" + path + "\" check\n"), qPrintable(box.text));
    QVERIFY2(box.text.contains("quorbelix-kv \"" + path + "\" repair\n"), qPrintable(box.text));
    QVERIFY2(box.text.contains("offset " + QString::number(starts_[1])), qPrintable(box.text));
    QCOMPARE(store->LenKeys, 4);

    // The commands that open stores of their own: the list loads, changes
    // are refused without a box or the end of the program.
    std::vector<std::shared_ptr<core::Transfer>> items;
    QVERIFY(core::loadCatalogue(configPath_, items).isOk());
    QCOMPARE(items.size(), std::size_t(4));
    core::Transfer tr;
    tr.TrID = "setup6";
    core::StoreFailure failure = core::StoreFailure::None;
    QVERIFY(!core::storeTransfer(configPath_, tr, &failure).isOk());
    QVERIFY(failure == core::StoreFailure::Write);
    QVERIFY(!core::deleteTransfer(configPath_, "setup1", &failure).isOk());
    QVERIFY(failure == core::StoreFailure::Write);
    bool openFailed = true;
    QVERIFY(!core::storeConfig(configPath_, core::Config{}, &openFailed).isOk());
    QVERIFY(!openFailed);
    store->Close();

    QCOMPARE(boxes.boxes().size(), std::size_t(1));
    QVERIFY(readBytes(configPath_) == before);
    QVERIFY(!std::filesystem::exists(configPath_ + ".damaged"));
  }

  // A crash in the middle of the last append: cut back, one line, no box.
  void tornTailIsCutBackWithoutABox() {
    storeFiveSetups();
    const auto whole = static_cast<std::int64_t>(std::filesystem::file_size(configPath_));
    std::filesystem::resize_file(configPath_, static_cast<std::uintmax_t>(whole - 3));

    ui::ScriptedBoxes boxes;
    ui_test::StderrCapture err;
    std::unique_ptr<kvo::Store> store = ui::openStartupStore(configPath_);
    const std::string said = err.take();
    QVERIFY(store != nullptr);
    QCOMPARE(boxes.boxes().size(), std::size_t(0));
    QVERIFY2(said.find("Repaired ") != std::string::npos, said.c_str());
    QCOMPARE(store->LenKeys, 4);
    QCOMPARE(static_cast<std::int64_t>(std::filesystem::file_size(configPath_)), starts_[4]);
    store->Close();
  }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
