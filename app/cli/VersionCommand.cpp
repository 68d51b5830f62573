#include "cli/Commands.h"

#include <QTextStream>

namespace wispen::cli {

int runVersion(const QStringList&) {
    QTextStream(stdout) << "wispen " << WISPEN_VERSION << Qt::endl;
    return Ok;
}

} // namespace wispen::cli
