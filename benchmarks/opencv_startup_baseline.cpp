// An empty program linked with all of OpenCV that a vision program could use: what starting a
// program costs when the camera and window side is loaded with it. benchmarks/startup times it.
int main() {
    return 0;
}
