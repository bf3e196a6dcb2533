# gnuplot -e "csv='DIR/samples.csv'; png='DIR/soak.png'" bench/soak/plot.gp
#
# The long run's figures (soak.py's samples.csv): resident memory,
# descriptors and threads of the forwarder and of the development server,
# at rest (end of each idle spell, lines) and under load (points), and the
# responder's completed handshakes.
set datafile separator ","
set terminal pngcairo size 1400,1000 noenhanced
set output png
set key bottom right
set xlabel "minute"
set grid
set multiplot layout 2,2 title "forwarder and development server over the run"
rest = "< grep -e ^minute -e ,rest, ".csv
busy = "< grep -e ^minute -e ,busy, ".csv
set yrange [0:*]
set title "resident memory (MiB)"
plot rest using 1:(column(3)/1024) with linespoints title "forwarder at rest", \
     busy using 1:(column(3)/1024) with points title "forwarder under load", \
     rest using 1:(column(6)/1024) with linespoints title "server at rest", \
     busy using 1:(column(6)/1024) with points title "server under load"
set title "descriptors"
plot rest using 1:(column(4)) with linespoints title "forwarder at rest", \
     busy using 1:(column(4)) with points title "forwarder under load", \
     rest using 1:(column(7)) with linespoints title "server at rest", \
     busy using 1:(column(7)) with points title "server under load"
set title "threads"
plot rest using 1:(column(5)) with linespoints title "forwarder at rest", \
     busy using 1:(column(5)) with points title "forwarder under load", \
     rest using 1:(column(8)) with linespoints title "server at rest", \
     busy using 1:(column(8)) with points title "server under load"
set title "handshakes completed; thousands of connections; GB echoed"
plot rest using 1:(column(9)) with linespoints title "handshakes", \
     rest using 1:(column(10)/1000) with lines title "connections / 1000", \
     rest using 1:(column(11)/1e9) with lines title "GB echoed"
unset multiplot
