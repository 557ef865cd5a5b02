# Thin wrapper: the real work is in run.sh and CMake.
.PHONY: demo test clean
demo:
	bash run.sh demo
test:
	bash run.sh test
clean:
	rm -rf build out
