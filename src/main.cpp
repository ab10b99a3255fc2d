// contactd: the back end of a web site's contact form.
#include "service/app.h"

int main(int argc, char** argv) { return contactd::Run(argc, argv); }
