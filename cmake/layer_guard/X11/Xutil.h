// Only platform/ talks to the desktop and the network; this stand-in fails
// the build of any other folder that includes the real header.
#error "X11/Xutil.h is reached only through platform/"
