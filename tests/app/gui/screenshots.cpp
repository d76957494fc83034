// cxfix_screenshots OUTDIR: shows both windows on a sample practice list under the
// display at hand (the test runs it under Xvfb), chooses a practice as an operator
// would, and saves main-window.png and choose-practice.png. Fails (exit 1) when a
// window could not be grabbed or came out blank.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <set>

#include "app/dm_last_conn.h"
#include "app/gui/frm_choose_practice.h"
#include "app/gui/frm_main.h"
#include "platform/registry_test_support.h"
#include "tools/sample_clinidex.h"

namespace {

// Saves the window's picture; false when it is blank (a single colour).
bool Save(QWidget& window, const QString& path) {
  QImage image = window.grab().toImage();
  std::set<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 3; y += 3)
    for (int x = 0; x < image.width() && colours.size() < 3; x += 3) colours.insert(image.pixel(x, y));
  if (image.isNull() || colours.size() < 3 || !image.save(path)) {
    std::fprintf(stderr, "cxfix_screenshots: %s is blank or cannot be saved\n", qPrintable(path));
    return false;
  }
  std::printf("%s: %dx%d\n", qPrintable(path), image.width(), image.height());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cxfix_screenshots OUTDIR\n");
    return 2;
  }
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  kiln::testing::TempFolder temp;
  const std::string root = (temp.Path() / "clinidex").string();
  cxfix::GenerateSampleClinidex(root, {.practices = 5, .providers = 8});

  cxfix::TfrmMain main_window;
  cxfix::TdmLastConn data_module;
  cxfix::TfrmChoosePractice chooser([&root] { return root; }, &main_window);
  main_window.Attach(&data_module, &chooser);
  main_window.show();
  main_window.cbProviders->setChecked(true);
  main_window.cbRefProviders->setChecked(true);

  bool ok = true;
  QTimer::singleShot(200, [&] {
    chooser.DBGrid1()->setCurrentIndex(chooser.DBGrid1()->model()->index(3, 0));
    QApplication::processEvents();
    ok = Save(chooser, out + "/choose-practice.png") && ok;
    chooser.Button1()->click();
  });
  main_window.Guarded([&] { main_window.Button1Click(); });
  QApplication::processEvents();
  ok = Save(main_window, out + "/main-window.png") && ok;
  return ok ? 0 : 1;
}
