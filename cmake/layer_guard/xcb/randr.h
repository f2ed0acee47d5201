// Only platform/ talks to the desktop and the network; this stand-in fails
// the build of any other folder that includes the real header.
#error "xcb/randr.h is reached only through platform/"
