// The windows on the offscreen platform: captions and initial states, the practice
// chooser's Ok / Cancel / title-bar close, the path the main window makes of a
// choice, Update with no pass ticked, and the error box after a failing pass.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "app/dm_last_conn.h"
#include "app/gui/frm_choose_practice.h"
#include "app/gui/frm_main.h"
#include "app/source_path.h"
#include "app/update_pass_support.h"
#include "platform/registry_test_support.h"
#include "tools/sample_clinidex.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;

// The windows are tested on the offscreen platform (no display needed) unless the
// environment names another.
QApplication& App() {
  // The platform must be chosen before the QApplication is built, and this is done only when the
  // environment has not chosen one.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "gui_tests";
  static char* argv[] = {name, nullptr};
  // argc and argv are static because QApplication keeps referring to them. The application is
  // created once, on the first call, and lasts for the whole test process.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The widget that Tab moves to from `widget`: the next in the focus chain that takes
// focus by Tab (the parts of a grid, its viewport and scroll bars, do not).
QWidget* NextTabStop(QWidget* widget) {
  QWidget* next = widget->nextInFocusChain();
  // The walk stops if it comes back round to the widget itself. That happens when no other widget
  // takes Tab focus, and the widget is then returned.
  while (next != widget && (!(next->focusPolicy() & Qt::TabFocus) || widget->isAncestorOf(next)))
    next = next->nextInFocusChain();
  return next;
}

// Runs `action` once the modal window that the next call opens is showing.
void WhenShown(std::function<void()> action) {
  // A zero-delay timer fires only when an event loop runs, which is inside the exec of the modal
  // window that the caller opens next.
  QTimer::singleShot(0, [action = std::move(action)] { action(); });
}

class WindowsTest : public ::testing::Test {
 protected:
  // All tests share one sample tree with four practices, generated once per suite.
  static void SetUpTestSuite() {
    App();
    root_ = new kiln::testing::TempFolder();
    manifest_ = GenerateSampleClinidex((root_->Path() / "clinidex").string(), {.practices = 4, .providers = 8});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // The chooser reads root_path_ each time it asks for the root, so a test can point it at
    // another folder after SetUp.
    chooser_ = std::make_unique<TfrmChoosePractice>([this] { return root_path_; });
    main_.Attach(&dm_, chooser_.get());
    // Error messages are collected in errors_ instead of being shown in a message box.
    main_.SetErrorBox([this](const QString& message) { errors_.push_back(message.toStdString()); });
  }

  // The practices in list order ("Dataset Name").
  static std::vector<nlohmann::json> Practices() {
    std::vector<nlohmann::json> practices(manifest_["practices"].begin(), manifest_["practices"].end());
    std::sort(practices.begin(), practices.end(),
              [](const auto& a, const auto& b) { return a["name"].template get<std::string>() < b["name"].template get<std::string>(); });
    return practices;
  }

  static inline kiln::testing::TempFolder* root_ = nullptr;
  static inline nlohmann::json manifest_;
  std::string root_path_ = (root_->Path() / "clinidex").string();
  TdmLastConn dm_;
  TfrmMain main_;
  std::unique_ptr<TfrmChoosePractice> chooser_;
  std::vector<std::string> errors_;
};

TEST_F(WindowsTest, MainWindowStartsAsTheOperatorExpects) {
  EXPECT_EQ(main_.windowTitle(), "Clinidex 17 to Vantora Fix");
  const std::pair<QWidget*, const char*> texts[] = {
      {main_.Button1, "Clinidex"},
      {main_.Label1, "Choose Clinidex Practice"},
      {main_.lblCurClinidexName, "Current Clinidex practice:"},
      {main_.lblCurClinidexpath, "Current Clinidex path:"},
      {main_.lblCurVantoraPath, "Current Vantora path:"},
      {main_.Button2, "Update"},
      {main_.Label2, "Update Vantora Data"},
      {main_.cbOverWrite, "Overwrite Vantora Data"},
      {main_.cbProviders, "Providers"},
      {main_.cbRefProviders, "Referrring Providers"},
      {main_.cbFacilities, "Facilities"},
      {main_.cbInsPlans, "Insurance Plan List"},
  };
  for (const auto& [widget, text] : texts) {
    QString shown = widget->property("text").toString();
    EXPECT_EQ(shown.toStdString(), text) << widget->objectName().toStdString();
  }
  EXPECT_FALSE(main_.Button2->isEnabled());
  for (QCheckBox* box : {main_.cbOverWrite, main_.cbProviders, main_.cbRefProviders, main_.cbFacilities, main_.cbInsPlans})
    EXPECT_FALSE(box->isChecked());
  // The timer starts running at one-second intervals as soon as the window is created.
  EXPECT_TRUE(main_.Timer1->isActive());
  EXPECT_EQ(main_.Timer1->interval(), 1000);
  // Tab order: Clinidex, Update, then the check boxes from the top.
  QWidget* expected[] = {main_.Button1, main_.Button2, main_.cbOverWrite, main_.cbProviders,
                         main_.cbRefProviders, main_.cbFacilities, main_.cbInsPlans};
  for (std::size_t i = 0; i + 1 < std::size(expected); ++i)
    EXPECT_EQ(NextTabStop(expected[i]), expected[i + 1]) << i;
  // The target session is not open: the timer leaves Update disabled.
  main_.Timer1Timer();
  EXPECT_FALSE(main_.Button2->isEnabled());
  EXPECT_TRUE(main_.Timer1->isActive());
}

TEST_F(WindowsTest, ChooserWindow) {
  EXPECT_EQ(chooser_->windowTitle(), "Choose A Practice");
  EXPECT_EQ(chooser_->size(), QSize(410, 230));
  EXPECT_EQ(chooser_->Button1()->text(), "&Ok");
  EXPECT_EQ(chooser_->Button2()->text(), "&Cancel");
  EXPECT_EQ(NextTabStop(chooser_->DBGrid1()), chooser_->Button2());
  EXPECT_EQ(NextTabStop(chooser_->Button2()), chooser_->Button1());
}

TEST_F(WindowsTest, OkOnTheThirdRowThenCancelThenTitleBarClose) {
  const auto practices = Practices();
  // Ok with the grid on the third row.
  WhenShown([this] {
    EXPECT_EQ(chooser_->DBGrid1()->model()->rowCount(), 4);
    chooser_->DBGrid1()->setCurrentIndex(chooser_->DBGrid1()->model()->index(2, 0));
    chooser_->Button1()->click();
  });
  main_.Button1Click();
  // The chosen data path is passed through NormaliseSourcePath. The result becomes both the
  // window's source path and the source connection's path.
  const std::string third_path = practices[2]["data_path"];
  EXPECT_EQ(main_.PracticeName(), practices[2]["name"]);
  EXPECT_EQ(main_.SourcePath(), NormaliseSourcePath(third_path));
  EXPECT_EQ(dm_.ArxConnection1().ConnectPath(), main_.SourcePath());
  EXPECT_EQ(main_.lblCurClinidexName->text().toStdString(), "Current Clinidex practice: " + practices[2]["name"].get<std::string>());
  // After a choice, the label's caption reads "Current Clinidex data path:", not the initial
  // "Current Clinidex path:".
  EXPECT_EQ(main_.lblCurClinidexpath->text().toStdString(), "Current Clinidex data path: " + main_.SourcePath());
  // The chooser closes its practice-list connection once the choice is made.
  EXPECT_FALSE(chooser_->PracticeList().ArxConnectionRootDataPath().IsConnected());

  // Closing by the title bar returns the earlier choice again.
  WhenShown([this] { chooser_->close(); });
  // Closing by the title bar counts as neither Ok nor Cancel, so ChoosePractice returns the
  // previous choice.
  EXPECT_EQ(chooser_->ChoosePractice(), (std::pair<std::string, std::string>{practices[2]["name"], third_path}));

  // Double-click chooses the current row too.
  WhenShown([this] {
    // A click on any column of a row selects that row. Column 1 of row 0 is used here.
    chooser_->DBGrid1()->setCurrentIndex(chooser_->DBGrid1()->model()->index(0, 1));
    chooser_->DBGrid1DblClick();
  });
  EXPECT_EQ(chooser_->ChoosePractice().first, practices[0]["name"]);

  // Cancel: no practice, and the source path is the dictionary name alone.
  WhenShown([this] { chooser_->Button2()->click(); });
  main_.Button1Click();
  EXPECT_EQ(main_.PracticeName(), "");
  // After Cancel the practice path is empty, so only the dictionary file name remains of the
  // source path.
  EXPECT_EQ(main_.SourcePath(), "CXDDF.DDX");
  // After a choice or a Cancel the label has a trailing space, unlike the untouched "Current
  // Clinidex practice:" label in the next test.
  EXPECT_EQ(main_.lblCurClinidexName->text(), "Current Clinidex practice: ");
}

TEST_F(WindowsTest, APracticeListThatCannotBeOpenedChangesNothing) {
  // A folder that does not exist makes opening the practice list fail. Guarded sends that failure
  // to the error box.
  root_path_ = (root_->Path() / "nowhere").string();
  main_.Guarded([this] { main_.Button1Click(); });
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(main_.lblCurClinidexName->text(), "Current Clinidex practice:");
  EXPECT_EQ(main_.SourcePath(), "");
  EXPECT_FALSE(chooser_->PracticeList().ArxConnectionRootDataPath().IsConnected());
  // An empty root gives a second failure whose message asks for a connection string.
  root_path_.clear();
  main_.Guarded([this] { main_.Button1Click(); });
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_NE(errors_[1].find("Must specify connection string"), std::string::npos) << errors_[1];
}

TEST_F(WindowsTest, UpdateWithNoPassTickedChangesNothingAndStaysEnabled) {
  main_.Button2->setEnabled(true);
  main_.Button2->click();
  EXPECT_TRUE(main_.Button2->isEnabled());
  EXPECT_TRUE(errors_.empty());
  // When no pass is ticked, nothing runs and the summary table gets no rows.
  EXPECT_EQ(main_.tblSummary->rowCount(), 0);
}

TEST_F(WindowsTest, AFailingPassShowsTheErrorBoxAndUpdateIsEnabledAgain) {
  auto source = test::MakeMemorySourceBuilder()->Build({{.id_type = 2, .code = "P1", .npi = "1111111111"}}, {});
  // The target providers table lacks "NPI", so writing P1's NPI fails in the providers pass.
  auto target = test::MakeMemoryTargetBuilder()->Build({{"P1"}}, {}, {}, {"NPI"});
  dm_.SetComponents({target.providers.get(), target.addresses.get(), target.plans.get(), source.edi_id.get(),
                     source.prac_id.get(), source.prac_id_prov.get(), source.insurance.get()});
  // The source connection is pointed at a real dictionary so the update has a connection to use.
  // It is disconnected again at the end of the test.
  dm_.ArxConnection1().SetConnectPath(Practices()[0]["dictionary"].get<std::string>());
  main_.Button2->setEnabled(true);
  main_.cbProviders->setChecked(true);
  main_.cbInsPlans->setChecked(true);
  main_.Button2->click();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "tblVantoraProviders: Field 'NPI' not found");
  EXPECT_TRUE(main_.Button2->isEnabled());
  EXPECT_TRUE(main_.Button1->isEnabled());
  EXPECT_TRUE(main_.cbProviders->isEnabled());
  // The insurance pass was ticked but has no summary row, because the run stops at the first
  // failing pass.
  EXPECT_EQ(main_.tblSummary->rowCount(), 1);  // the later pass did not run
  // The progress label names both the pass and the record that failed.
  EXPECT_NE(main_.lblProgress->text().toStdString().find("Providers pass, record P1"), std::string::npos);
  target.providers->Cancel();
  dm_.ArxConnection1().Disconnect();
}

TEST_F(WindowsTest, TheTimerShowsTheRemoteDatabaseWhenThereIsOneElseTheDirectory) {
  main_.Timer1Timer();
  EXPECT_FALSE(main_.Button2->isEnabled());
  // With the session active and a directory set, the label shows that directory, Update becomes
  // enabled and the timer stops.
  dm_.KilnSession1().SetActive(true);
  dm_.KilnDatabase1().SetDirectory("/data/vantora");
  main_.Timer1Timer();
  EXPECT_EQ(main_.lblCurVantoraPath->text(), "Current Vantora data path: /data/vantora");
  EXPECT_TRUE(main_.Button2->isEnabled());
  EXPECT_FALSE(main_.Timer1->isActive());
  dm_.KilnDatabase1().SetRemoteDatabase("Medical Practice");
  // The timer stopped after the previous tick, so it has to be started again before the remote
  // database name can replace the directory in the label.
  main_.Timer1->start();
  main_.Timer1Timer();
  EXPECT_EQ(main_.lblCurVantoraPath->text(), "Current Vantora data path: Medical Practice");
}

TEST_F(WindowsTest, PreviewListsTheChangesAndWritesNothing) {
  auto source = test::MakeMemorySourceBuilder()->Build({{.id_type = 2, .code = "P1", .npi = "1111111111"}}, {});
  auto target = test::MakeMemoryTargetBuilder()->Build({{"P1"}, {"P2"}}, {}, {});
  dm_.SetComponents({target.providers.get(), target.addresses.get(), target.plans.get(), source.edi_id.get(),
                     source.prac_id.get(), source.prac_id_prov.get(), source.insurance.get()});
  dm_.ArxConnection1().SetConnectPath(Practices()[0]["dictionary"].get<std::string>());
  std::vector<TChange> shown;
  main_.SetPreviewBox([&shown](const std::vector<TChange>& changes) { shown = changes; });
  main_.cbProviders->setChecked(true);
  main_.btnPreview->setEnabled(true);
  main_.btnPreview->click();
  // The streamed errors_[0] is evaluated only if the expectation fails, and by then errors_ is not
  // empty.
  EXPECT_TRUE(errors_.empty()) << errors_[0];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].key, "P1");
  EXPECT_EQ(shown[0].field.new_value, "1111111111");
  // The stored NPI is still empty, which shows that the preview wrote nothing.
  EXPECT_EQ(test::ReadProviders(*target.providers)[0].npi, "");
  // Column 2 of the summary counts the records the run would change: here only P1.
  EXPECT_EQ(main_.tblSummary->item(0, 2)->text(), "1");  // would change
  dm_.ArxConnection1().Disconnect();
}

}  // namespace
}  // namespace cxfix
